// The dashboard's spreadsheet reader in the application's own web view (WebKitGTK under
// the test session's display): an XLSX file with compressed parts reads with the view's
// own raw-DEFLATE stream, as the product reads an uploaded file.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.hpp"
#include "temp_dir.hpp"

namespace nw::shell::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Collects the values the page sends through the "report" command, keyed by name. The command
// handler and the driver thread both reach it, so every access takes the mutex. A later report
// under the same name replaces the earlier one.
class Reports {
 public:
  void add(const std::string& what, json value) {
    std::lock_guard lock(mutex_);
    values_[what] = std::move(value);
    changed_.notify_all();
  }
  // Blocks until a value under `what` has arrived or 60 seconds pass, and returns whether it
  // arrived. The predicate is checked again after each wake, so a notify for another name does not
  // end the wait.
  bool wait_for(const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return values_.contains(what); });
  }
  // Returns a null json when nothing was reported under `what`, so a missing report fails the
  // equality checks below instead of throwing.
  json get(const std::string& what) {
    std::lock_guard lock(mutex_);
    auto found = values_.find(what);
    return found == values_.end() ? json() : found->second;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json> values_;
};

// A missing or unreadable file gives an empty vector, which the test rejects right after reading
// the fixture.
std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SheetReaderInWebView, ReadsACompressedWorkbookWithTheViewsOwnStream) {
  // The fixture page next to the reader exactly as the dashboard ships it.
  test::TempDir pages;
  fs::copy_file(fs::path(SHEET_PAGE_DIR) / "sheet.html", pages / "sheet.html");
  fs::copy_file(fs::path(SHEET_PAGE_DIR) / "sheet.js", pages / "sheet.js");
  fs::copy_file(fs::path(DASHBOARD_PAGES_DIR) / "nimbus-sheet.js", pages / "nimbus-sheet.js");
  const auto workbook = read_bytes(SHEET_FIXTURE);
  ASSERT_FALSE(workbook.empty()) << SHEET_FIXTURE;

  Reports reports;
  auto commands = std::make_shared<CommandTable>();
  // The page fetches the workbook bytes through this command, and the byte vector goes back as a
  // JSON array of numbers.
  commands->add_sync("fixture", {}, [&](CommandCall&) -> Reply { return nlohmann::ordered_json(workbook); });
  commands->add_sync("report", {{"what", ArgType::String}, {"value", ArgType::Any}}, [&](CommandCall& call) -> Reply {
    reports.add(call.args["what"], call.args["value"]);
    return nlohmann::ordered_json(nullptr);
  });

  ShellOptions options;
  options.application_id = "com.brightfen.nimbusward.test.sheet";
  options.single_instance = false;
  options.pages_dir = pages.path().string();
  options.main_window.label = "main";
  options.main_window.page = "sheet.html";
  options.main_window.title = "sheet";
  options.main_window.width = 320;
  options.main_window.height = 200;

  std::thread driver;
  ShellHandlers handlers;
  handlers.commands = commands;
  handlers.setup = [&](Shell& shell, const std::vector<std::string>&) -> Status {
    // The driver waits for "truncated", the report the checks below compare last, and then asks
    // the shell to quit so run() can return. It holds the shell and the reports by reference, so
    // it is joined before either goes out of scope.
    driver = std::thread([&shell, &reports] {
      reports.wait_for("truncated");
      shell.request_exit(0);
    });
    return ok_status();
  };
  auto shell = GtkShell::build(std::move(options), std::move(handlers));
  ASSERT_TRUE(shell.ok()) << shell.error();
  char program[] = "sheet_webview_test";
  char* argv[] = {program, nullptr};
  // run() blocks on the main loop until the driver's request_exit(0), and it is expected to return
  // that 0.
  EXPECT_EQ(shell.value()->run(1, argv), 0);
  driver.join();

  EXPECT_EQ(reports.get("native-deflate-raw"), true) << "the view must inflate with its own stream";
  const json rows = json::array({
      json::array({"Name", "Type", "Flag"}),
      json::array({"Yamada Taro", "Person", "TRUE"}),
      json::array({"ACME-4411", "Code &amp; more", "FALSE"}),
  });
  EXPECT_EQ(reports.get("readXlsx"), (json{{"rows", rows}}));
  EXPECT_EQ(reports.get("readFile"), (json{{"rows", rows}}));
  // The cut-short workbook is expected to fail with the reader's not-xlsx error, with no partial
  // rows.
  EXPECT_EQ(reports.get("truncated"), (json{{"error", "SheetError not-xlsx"}}));
}

}  // namespace
}  // namespace nw::shell::gtk
