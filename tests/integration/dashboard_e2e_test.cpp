// The dashboard in the real application: the page boots through the real bridge, a real
// click on Protect is saved in settings.json, and totals the sidecar writes into the
// settings file reach the counters.
//
// The application runs from a copy of its installed tree whose sidecar is the fake one
// (it writes the totals the test asks for) and whose pages carry one extra script that
// only watches: it writes what the page shows to the console, which the bridge passes to
// the application's log. Clicks are real pointer events sent through the X server.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "child_process.hpp"
#include "settings/app_settings.hpp"
#include "staged_application.hpp"
#include "temp_dir.hpp"
#include "x_pointer.hpp"

namespace nw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ChildProcess;
using test::eventually;
using test::read_file;
using test::write_file;

constexpr const char* kWindowTitle = "NimbusWard Desktop";

class DashboardEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake sidecar as the bundled one: it writes the totals the test asks for.
    const auto staged = test::stage_application(NIMBUSWARD_BINARY, PAGES_SOURCE_DIR, dir_ / "app", "dashboard-probe.js");
    ASSERT_EQ(staged.error, "");
    fs::copy_file(DASHBOARD_PROBE_SCRIPT, staged.application.pages() / "dashboard-probe.js");
    fs::create_directories(staged.application.resources() / "sidecar");
    fs::copy_file(FAKE_SIDECAR_SCRIPT, staged.application.resources() / "sidecar" / "server.mjs");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "config");
  }

  std::unique_ptr<ChildProcess> launch(std::vector<std::string> args = {}) {
    auto output = first_ ? std::optional<std::string>((dir_ / "app.log").string()) : std::nullopt;
    first_ = false;
    return std::make_unique<ChildProcess>((dir_ / "app" / "bin" / "nimbusward-desktop").string(), args,
                                          std::map<std::string, std::string>{
                                              {"HOME", (dir_ / "home").string()},
                                              {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                                              // No browser to show ChatGPT in: ChatGPT is not installed.
                                              {"NIMBUSWARD_BROWSER", "nimbusward-test-no-such-browser"},
                                              {"FAKE_SIDECAR_CONTROL", (dir_ / "control.json").string()},
                                              {"NIMBUSWARD_LOG", "info,nimbusward_desktop_lib=debug"},
                                          },
                                          output);
  }

  void steer(const nlohmann::json& control) { write_file(dir_ / "control.json", control.dump()); }

  std::string log() const { return read_file(dir_ / "app.log"); }

  // The last thing the watching script reported.
  std::string page_shows() const {
    static const std::regex kLine(R"(dashboard-probe: ([^\n]*))");
    const auto text = log();
    std::string last;
    for (std::sregex_iterator it(text.begin(), text.end(), kLine), end; it != end; ++it) last = (*it)[1];
    return last;
  }

  // Waits until the page shows something matching `pattern`; returns the groups.
  std::optional<std::vector<std::string>> wait_until_page_shows(const std::string& pattern,
                                                                std::chrono::milliseconds limit = 30s) {
    const std::regex expected(pattern);
    std::optional<std::vector<std::string>> groups;
    eventually(
        [&] {
          const auto shown = page_shows();
          std::smatch match;
          if (!std::regex_search(shown, match, expected)) return false;
          groups.emplace(match.begin(), match.end());
          return true;
        },
        limit);
    return groups;
  }

  std::optional<AppSettings> saved_settings() const {
    auto parsed = parse_settings_file(read_file(dir_ / "config" / "com.brightfen.nimbusward.desktop" / "settings.json"));
    return parsed.ok() ? std::optional<AppSettings>(parsed.value()) : std::nullopt;
  }

  test::TempDir dir_;
  bool first_ = true;
};

TEST_F(DashboardEndToEnd, BootsThroughTheBridgeSavesProtectAndShowsTheSidecarsTotals) {
  auto app = launch();
  ASSERT_TRUE(app->started());

  // Booted: the state came through get_state (ChatGPT is not installed, so the install
  // gate is open) and the sidecar's "ready" through its event.
  ASSERT_TRUE(wait_until_page_shows(R"(^engine=Ready gate=missing protect=true counters=0/0/0 rank=Lv\. 1 )"))
      << page_shows() << "\n" << log();
  EXPECT_EQ(log().find("dashboard boot failed"), std::string::npos);

  // Where the buttons are once the gate's entrance animation is over.
  const auto points = wait_until_page_shows(R"( gate=missing .* moving=0 later=(\d+),(\d+) switch=(\d+),(\d+) view=400x780$)");
  ASSERT_TRUE(points) << page_shows();
  const auto at = [&](std::size_t group) { return std::stoi(points->at(group)); };
  ASSERT_TRUE(test::click_in_window(kWindowTitle, at(1), at(2)));  // "I'll do this later"
  ASSERT_TRUE(wait_until_page_shows(R"( gate=closed protect=true )")) << page_shows();

  ASSERT_TRUE(test::click_in_window(kWindowTitle, at(3), at(4)));  // the Protect switch
  EXPECT_TRUE(wait_until_page_shows(R"( protect=false )")) << page_shows();
  EXPECT_TRUE(eventually([&] {
    auto saved = saved_settings();
    return saved && !saved->enabled;
  })) << read_file(dir_ / "config" / "com.brightfen.nimbusward.desktop" / "settings.json");

  // The sidecar raises the totals in the settings file; the counters and the rank follow.
  steer({{"totals", {{"totalRedacted", 12}, {"totalUncloaked", 3}, {"totalPrompts", 40}}}});
  EXPECT_TRUE(wait_until_page_shows(R"( protect=false counters=12/3/40 rank=Lv\. 2 )")) << page_shows() << "\n" << log();
  auto saved = saved_settings();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->enabled) << "the sidecar's write kept the user's switch";
  EXPECT_EQ(saved->totalRedacted, 12u);

  auto quit = launch({"--quit"});
  EXPECT_EQ(quit->wait_exit(10s), std::optional<int>(0));
  EXPECT_EQ(app->wait_exit(10s), std::optional<int>(0));
}

}  // namespace
}  // namespace nw
