// The real application binary in a private session: start-up, switches, single
// instance and the tray, observed from outside as a user's desktop would see them.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "child_process.hpp"
#include "settings/app_settings.hpp"
#include "temp_dir.hpp"
#include "x_window.hpp"

namespace nw {
namespace {

using namespace std::chrono_literals;
using test::capture_output;
using test::ChildProcess;
using test::eventually;

enum class WindowState { Missing, Hidden, Viewable };

// xwininfo prints a Map State line for an existing window. IsViewable in it means shown, any other
// state means hidden, and no output at all means no window with that title.
WindowState main_window_state() {
  auto info = capture_output("xwininfo -name 'NimbusWard Desktop' 2>/dev/null");
  if (info.find("IsViewable") != std::string::npos) return WindowState::Viewable;
  if (info.find("Map State") != std::string::npos) return WindowState::Hidden;
  return WindowState::Missing;
}

// WebKit's helper processes (web, network) started by `pid`, seen in the process table.
int web_helpers_of(pid_t pid) {
  // pgrep -c counts only direct children (-P) whose command line matches. It exits non-zero when
  // none match, so `|| true` keeps the command quiet, and atoi turns the printed count, or empty
  // output, into a number.
  auto count = capture_output("pgrep -c -P " + std::to_string(pid) + " -f 'WebKit(Web|Network)Process' || true");
  return std::atoi(count.c_str());
}

// The tray's bus name is built from the process ID, so pid 1234 gives
// org.kde.StatusNotifierItem-1234-1.
std::string tray_name(pid_t pid) { return "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-1"; }

bool bus_name_present(const std::string& name) {
  auto reply = capture_output(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner " + name + " 2>/dev/null");
  // NameHasOwner replies with a boolean tuple, so "true" in the text means the name is owned. A
  // failed call prints nothing and counts as absent.
  return reply.find("true") != std::string::npos;
}

bool tray_call(pid_t pid, const std::string& object, const std::string& method, const std::string& args) {
  auto command = "gdbus call --session --dest " + tray_name(pid) + " --object-path " + object + " --method " +
                 method + " " + args + " >/dev/null 2>&1 && echo ok";
  // The gdbus output is discarded, and `&& echo ok` prints a marker only when the call exits with
  // success, so the result reflects the call's success alone.
  return capture_output(command).find("ok") != std::string::npos;
}

bool activate_tray(pid_t pid) { return tray_call(pid, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0 0"); }
bool click_menu_item(pid_t pid, int id) {
  // A dbusmenu Event call takes the item ID, the event name, an int32 variant as data and a
  // timestamp of 0.
  return tray_call(pid, "/MenuBar", "com.canonical.dbusmenu.Event", std::to_string(id) + " clicked '<int32 0>' 0");
}

class AppEndToEnd : public ::testing::Test {
 protected:
  std::unique_ptr<ChildProcess> launch(std::vector<std::string> args = {}) {
    // The first instance's output is kept; a second launch writes nothing of note.
    auto output = first_ ? std::optional<std::string>((logs_ / "app.log").string()) : std::nullopt;
    first_ = false;
    // The config and data folders point into the test's temporary folders, so a run never touches
    // the user's own settings.
    auto child = std::make_unique<ChildProcess>(NIMBUSWARD_BINARY, args,
                                                std::map<std::string, std::string>{
                                                    {"XDG_CONFIG_HOME", config_home_.path().string()},
                                                    {"XDG_DATA_HOME", (logs_ / "data").string()},
                                                    // No browser: ChatGPT counts as not installed
                                                    // and nothing opens on the debug port.
                                                    {"NIMBUSWARD_BROWSER", "/nonexistent/browser"}},
                                                output);
    EXPECT_TRUE(child->started());
    return child;
  }
  // Set-up has finished once the tray is on the bus.
  bool wait_until_set_up(const ChildProcess& app) {
    return eventually([&] { return bus_name_present(tray_name(app.pid())); });
  }
  std::string log() const {
    std::ifstream in(logs_ / "app.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::filesystem::path settings_file() const {
    // The settings sit in an application-named folder under XDG_CONFIG_HOME, which launch() points
    // at config_home_.
    return config_home_ / "com.brightfen.nimbusward.desktop" / "settings.json";
  }

  test::TempDir config_home_;
  test::TempDir logs_;
  bool first_ = true;
};

TEST_F(AppEndToEnd, QuitWithoutARunningInstanceEndsAtOnceAndCreatesNothing) {
  auto app = launch({"--quit"});
  EXPECT_EQ(app->wait_exit(10s), std::optional<int>(0));
  // An empty config folder shows that the quit path wrote no settings.
  EXPECT_TRUE(std::filesystem::is_empty(config_home_.path()));
  EXPECT_EQ(main_window_state(), WindowState::Missing);
}

TEST_F(AppEndToEnd, FreshStartShowsTheWindowWritesSettingsAndSecondQuitEndsIt) {
  auto app = launch();
  ASSERT_TRUE(eventually([] { return main_window_state() == WindowState::Viewable; }));
  // The window does not wait for set-up; the settings follow.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(settings_file()); }));
  struct stat metadata {};
  ::stat(settings_file().c_str(), &metadata);
  // Only the owner may read or write the settings file.
  EXPECT_EQ(metadata.st_mode & 0777, 0600u);
  std::ifstream in(settings_file());
  std::stringstream text;
  text << in.rdbuf();
  // A fresh start writes exactly the default settings, as serialize_settings_file() formats them.
  EXPECT_EQ(text.str(), serialize_settings_file(AppSettings{}));

  auto second = launch({"--quit"});
  EXPECT_EQ(second->wait_exit(10s), std::optional<int>(0));
  // The second instance's quit also ends the first one, which exits with 0.
  EXPECT_EQ(app->wait_exit(10s), std::optional<int>(0));
}

TEST_F(AppEndToEnd, BackgroundStartStaysHiddenWithoutWebProcessesUntilASecondLaunch) {
  auto app = launch({"--background"});
  ASSERT_TRUE(wait_until_set_up(*app));
  EXPECT_NE(main_window_state(), WindowState::Viewable);
  // While hidden, the app has no WebKit web or network helper children.
  EXPECT_EQ(web_helpers_of(app->pid()), 0);

  auto second = launch();
  EXPECT_EQ(second->wait_exit(10s), std::optional<int>(0));
  EXPECT_TRUE(eventually([] { return main_window_state() == WindowState::Viewable; }));
  // Showing the window brings the helpers up, and the first instance keeps running.
  EXPECT_TRUE(eventually([&] { return web_helpers_of(app->pid()) > 0; }));
  EXPECT_TRUE(app->running());
}

TEST_F(AppEndToEnd, TrayActivateTogglesAndMenuItemsOpenAndQuit) {
  auto app = launch({"--background"});
  ASSERT_TRUE(wait_until_set_up(*app));

  // Activate toggles the window: the first call shows it and the second hides it.
  ASSERT_TRUE(activate_tray(app->pid()));
  EXPECT_TRUE(eventually([] { return main_window_state() == WindowState::Viewable; }));
  ASSERT_TRUE(activate_tray(app->pid()));
  EXPECT_TRUE(eventually([] { return main_window_state() == WindowState::Hidden; }));

  ASSERT_TRUE(click_menu_item(app->pid(), 1));  // "Open NimbusWard Desktop"
  EXPECT_TRUE(eventually([] { return main_window_state() == WindowState::Viewable; }));

  ASSERT_TRUE(click_menu_item(app->pid(), 2));  // "Quit NimbusWard Desktop"
  EXPECT_EQ(app->wait_exit(10s), std::optional<int>(0));
}

TEST_F(AppEndToEnd, TrayMenuCarriesTheTwoItems) {
  auto app = launch({"--background"});
  ASSERT_TRUE(wait_until_set_up(*app));
  auto layout = capture_output("gdbus call --session --dest " + tray_name(app->pid()) +
                               " --object-path /MenuBar --method com.canonical.dbusmenu.GetLayout -- 0 -1 '[]'");
  auto open = layout.find("Open NimbusWard Desktop");
  auto quit = layout.find("Quit NimbusWard Desktop");
  EXPECT_NE(open, std::string::npos) << layout;
  EXPECT_NE(quit, std::string::npos) << layout;
  // The open item must come before the quit item in the layout text.
  EXPECT_LT(open, quit);
  auto id = capture_output("gdbus call --session --dest " + tray_name(app->pid()) +
                                " --object-path /StatusNotifierItem --method org.freedesktop.DBus.Properties.Get "
                                "org.kde.StatusNotifierItem Id");
  EXPECT_NE(id.find("main-tray"), std::string::npos) << id;
}

TEST_F(AppEndToEnd, FirstCloseHidesAndTellsOnceSecondCloseOnlyHides) {
  auto app = launch();
  ASSERT_TRUE(eventually([] { return main_window_state() == WindowState::Viewable; }));
  ASSERT_TRUE(test::request_window_close("NimbusWard Desktop"));
  EXPECT_TRUE(eventually([] { return main_window_state() == WindowState::Hidden; }));
  // The notice is checked in the first instance's log, the only output launch() records.
  EXPECT_TRUE(eventually([&] { return log().find("notice: NimbusWard is still running") != std::string::npos; }))
      << log();
  EXPECT_TRUE(eventually([&] {
    std::ifstream in(settings_file());
    std::stringstream text;
    text << in.rdbuf();
    auto settings = parse_settings_file(text.str());
    // The told-tray flag must reach the settings file, which is re-read and parsed on each poll.
    return settings.ok() && settings.value().toldTray;
  }));

  auto second = launch();  // brings the window back
  EXPECT_EQ(second->wait_exit(10s), std::optional<int>(0));
  ASSERT_TRUE(eventually([] { return main_window_state() == WindowState::Viewable; }));
  ASSERT_TRUE(test::request_window_close("NimbusWard Desktop"));
  EXPECT_TRUE(eventually([] { return main_window_state() == WindowState::Hidden; }));
  EXPECT_TRUE(app->running());
  const auto text = log();
  // find equals rfind only when the notice occurs at most once, so this shows the second close did
  // not log it again.
  EXPECT_EQ(text.find("notice: NimbusWard is still running"), text.rfind("notice: NimbusWard is still running"))
      << text;
}

TEST_F(AppEndToEnd, SecondLaunchShowsTheWindowAndStartsNoSecondSidecar) {
  auto app = launch({"--background"});
  ASSERT_TRUE(wait_until_set_up(*app));
  auto sidecars = [&] {
    // The [s] bracket keeps the shell running this pipeline from matching its own command line,
    // while the pattern still matches sidecar/server.mjs. -P counts only the app's children.
    return capture_output("pgrep -P " + std::to_string(app->pid()) + " -f '[s]idecar/server.mjs' | wc -l");
  };
  ASSERT_TRUE(eventually([&] { return std::atoi(sidecars().c_str()) == 1; }));
  auto second = launch();
  EXPECT_EQ(second->wait_exit(10s), std::optional<int>(0));
  EXPECT_TRUE(eventually([] { return main_window_state() == WindowState::Viewable; }));
  EXPECT_EQ(std::atoi(sidecars().c_str()), 1);
  // The count also covers all processes, so a sidecar started by the second launch would show up
  // here even though it is not the app's child.
  EXPECT_EQ(std::atoi(capture_output("pgrep -f '[s]idecar/server.mjs' | wc -l").c_str()), 1);
}

}  // namespace
}  // namespace nw
