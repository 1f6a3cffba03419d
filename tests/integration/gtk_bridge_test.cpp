// The real GTK/WebKit shell under a private display and session bus: pages talk to
// commands through the bridge, events reach every window, the page policy holds.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nw::shell::gtk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// What the pages reported, keyed by window label and report name.
class Reports {
 public:
  void add(const std::string& window, const std::string& what, json value) {
    std::lock_guard lock(mutex_);
    values_[{window, what}] = std::move(value);
    changed_.notify_all();
  }
  void mark(const std::string& event) {
    std::lock_guard lock(mutex_);
    marks_.insert(event);
    changed_.notify_all();
  }
  bool wait_for(const std::string& window, const std::string& what) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return values_.contains({window, what}); });
  }
  bool wait_mark(const std::string& event) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return marks_.contains(event); });
  }
  json get(const std::string& window, const std::string& what) {
    std::lock_guard lock(mutex_);
    auto found = values_.find({window, what});
    return found == values_.end() ? json() : found->second;
  }
  bool has(const std::string& window, const std::string& what) {
    std::lock_guard lock(mutex_);
    return values_.contains({window, what});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, json> values_;
  std::set<std::string> marks_;
};

WindowConfig page_window(const std::string& label, const std::string& page) {
  WindowConfig config;
  config.label = label;
  config.page = page;
  config.title = label;
  config.width = 320;
  config.height = 200;
  return config;
}

TEST(GtkShellBridge, PagesInvokeCommandsAndReceiveEventsUnderThePagePolicy) {
  Reports reports;
  std::atomic<int> echo_runs{0};
  test::LogCapture logs;
  log::app().set_level(spdlog::level::debug);

  auto commands = std::make_shared<CommandTable>();
  commands->add_sync("echo", {{"text", ArgType::String}}, [&](CommandCall& call) -> Reply {
    ++echo_runs;
    return nlohmann::ordered_json(call.args["text"].get<std::string>() + " back");
  });
  commands->add_async("fail", {}, [](CommandCall) -> boost::asio::awaitable<Reply> { co_return Err{"it failed"}; });
  commands->add_sync("report", {{"what", ArgType::String}, {"value", ArgType::Any}}, [&](CommandCall& call) -> Reply {
    reports.add(call.window_label, call.args["what"], call.args["value"]);
    return nlohmann::ordered_json(nullptr);
  });

  ShellOptions options;
  options.application_id = "com.brightfen.nimbusward.test.bridge";
  options.single_instance = false;
  options.pages_dir = FIXTURE_PAGES_DIR;
  options.main_window = page_window("main", "bridge.html");

  std::thread driver;
  Result<MonitorGeometry> monitor = Err{"not asked"};
  ShellHandlers handlers;
  handlers.commands = commands;
  handlers.on_window_event = [&](Shell&, const std::string& label, WindowEvent event) {
    if (event == WindowEvent::Destroyed) reports.mark("destroyed " + label);
    return false;
  };
  handlers.setup = [&](Shell& shell, const std::vector<std::string>&) -> Status {
    if (auto second = shell.create_window(page_window("second", "bridge.html")); !second) return second;
    auto notice = page_window("notice-1", "notice.html");
    notice.decorations = false;
    notice.transparent = true;
    notice.always_on_top = true;
    notice.takes_focus = false;
    notice.position = std::pair{40, 40};
    if (auto created = shell.create_window(notice); !created) return created;

    monitor = shell.primary_monitor();
    driver = std::thread([&shell, &reports] {
      bool ready = reports.wait_for("main", "ready") && reports.wait_for("second", "ready");
      if (ready) shell.emit("ping", {{"n", 1}});
      if (ready) reports.wait_for("main", "ping") && reports.wait_for("second", "ping");
      reports.wait_mark("destroyed notice-1");
      shell.request_exit(0);
    });
    return ok_status();
  };

  auto shell = GtkShell::build(std::move(options), std::move(handlers));
  ASSERT_TRUE(shell.ok()) << shell.error();
  char program[] = "gtk_bridge_test";
  char* argv[] = {program, nullptr};
  EXPECT_EQ(shell.value()->run(1, argv), 0);
  driver.join();

  for (const std::string window : {"main", "second"}) {
    SCOPED_TRACE(window);
    EXPECT_EQ(reports.get(window, "echo"), "hello back");
    EXPECT_EQ(reports.get(window, "fail"), "it failed");
    EXPECT_EQ(reports.get(window, "missing"), "invalid argument `text` for command echo: missing");
    EXPECT_EQ(reports.get(window, "unknown"), "unknown command no_such_command");
    EXPECT_EQ(reports.get(window, "ready"), "inline blocked");
    EXPECT_EQ(reports.get(window, "ping"), (json{{"n", 1}}));
  }
  ASSERT_TRUE(monitor.ok()) << monitor.error();
  EXPECT_EQ(monitor.value().width, 1280);  // the test session's Xvfb screen
  EXPECT_EQ(monitor.value().height, 1024);
  EXPECT_EQ(echo_runs, 2);  // the call without its argument never ran
  EXPECT_FALSE(reports.has("notice-1", "notice"));
  EXPECT_TRUE(logs.contains(log::kAppTarget, spdlog::level::debug, "[main console.info] bridge page running"));
  EXPECT_TRUE(reports.wait_mark("destroyed notice-1"));
}

}  // namespace
}  // namespace nw::shell::gtk
