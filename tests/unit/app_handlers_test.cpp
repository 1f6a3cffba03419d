#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "child_process.hpp"
#include "app_commands.hpp"
#include "fake_platform.hpp"
#include "fake_probes.hpp"
#include "test_http_server.hpp"
#include "fake_shell.hpp"
#include "lib/app_events.hpp"
#include "lib/paths.hpp"
#include "lib/setup.hpp"
#include "lib/tray.hpp"
#include "log_capture.hpp"
#include "state.hpp"
#include "temp_dir.hpp"

namespace nw::app {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using shell::ButtonState;
using shell::MouseButton;
using shell::TrayIconEvent;
using Kind = shell::TrayIconEvent::Kind;

struct TrayClick {
  const char* name;
  TrayIconEvent event;
  bool visible_before;
  bool visible_after;
};
void PrintTo(const TrayClick& c, std::ostream* os) { *os << c.name; }

class TrayIconClick : public ::testing::TestWithParam<TrayClick> {};

TEST_P(TrayIconClick, OnlyALeftReleaseTogglesTheMainWindow) {
  test::FakeShell shell;
  shell.add_window("main", GetParam().visible_before);
  on_tray_icon(shell, GetParam().event);
  EXPECT_EQ(shell.visible("main"), GetParam().visible_after);
}

INSTANTIATE_TEST_SUITE_P(
    Events, TrayIconClick,
    ::testing::Values(TrayClick{"LeftUpHides", {Kind::Click, MouseButton::Left, ButtonState::Up}, true, false},
                      TrayClick{"LeftUpShows", {Kind::Click, MouseButton::Left, ButtonState::Up}, false, true},
                      TrayClick{"LeftDownIgnored", {Kind::Click, MouseButton::Left, ButtonState::Down}, false, false},
                      TrayClick{"RightUpIgnored", {Kind::Click, MouseButton::Right, ButtonState::Up}, false, false},
                      TrayClick{"DoubleIgnored", {Kind::DoubleClick, MouseButton::Left, ButtonState::Up}, true, true},
                      TrayClick{"EnterIgnored", {Kind::Enter, MouseButton::Left, ButtonState::Up}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrayIcon, UnansweredVisibilityCountsAsHiddenAndShowsWithFocus) {
  test::FakeShell shell;
  shell.add_window("main", true);
  shell.fail_visibility_query(true);
  on_tray_icon(shell, {Kind::Click, MouseButton::Left, ButtonState::Up});
  EXPECT_THAT(shell.calls(), ElementsAre("show main", "focus main"));
}

TEST(TrayMenu, OpenShowsAndFocusesQuitExitsWithZero) {
  test::FakeShell shell;
  shell.add_window("main", true);
  on_tray_menu(shell, "open");
  on_tray_menu(shell, "other");
  on_tray_menu(shell, "quit");
  EXPECT_THAT(shell.calls(), ElementsAre("show main", "focus main", "exit 0"));
}

TEST(TrayBuild, IconAndMenuAsConfigured) {
  test::FakeShell shell;
  ASSERT_TRUE(build_tray(shell).ok());
  const auto& tray = *shell.tray();
  EXPECT_EQ(tray.id, "main-tray");
  EXPECT_EQ(tray.tooltip, "NimbusWard Desktop");
  ASSERT_EQ(tray.menu.size(), 2u);
  EXPECT_EQ(tray.menu[0].id, "open");
  EXPECT_EQ(tray.menu[0].label, "Open NimbusWard Desktop");
  EXPECT_EQ(tray.menu[1].id, "quit");
  EXPECT_EQ(tray.menu[1].label, "Quit NimbusWard Desktop");
}

TEST(SecondLaunch, QuitSwitchLogsAndQuits) {
  test::FakeShell shell;
  test::LogCapture logs;
  on_second_launch(shell, {"--background", "--quit"}, "/");
  // The quit runs on the pool for blocking work, since closing ChatGPT takes seconds.
  EXPECT_TRUE(test::eventually([&] { return !shell.calls().empty(); }));
  EXPECT_THAT(shell.calls(), ElementsAre("exit 0"));
  EXPECT_TRUE(logs.contains(log::kAppTarget, spdlog::level::info, "--quit from a second launch - quitting"));
}

TEST(SecondLaunch, AnythingElseBringsTheMainWindowForward) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"--QUIT"}, {"--quit=1"}}) {
    test::FakeShell shell;
    shell.add_window("main", false);
    on_second_launch(shell, args, "/");
    EXPECT_THAT(shell.calls(), ElementsAre("show main", "focus main"));
  }
}

class MainWindowClose : public ::testing::Test {
 protected:
  // The launcher raises every notice it is asked for (no repeat limit), so the
  // recording shows how often the handler asked.
  void register_backend() {
    store_ = SettingsStore::load(dir_.path());
    chatgpt::SupervisionTiming timing;
    timing.notice_window = std::chrono::milliseconds(0);
    auto launcher = std::make_shared<chatgpt::ChatGptLauncher>(
        std::make_shared<test::FakePlatform>(), std::make_shared<test::FakeProbes>(), shell_.runtime().blocking_pool(),
        timing);
    launcher->set_notifier(std::make_shared<const chatgpt::Notifier>([this](chatgpt::Notice kind) {
      std::lock_guard lock(notices_mutex_);
      notices_.push_back(kind);
    }));
    shell_.manage(std::make_shared<Backend>(Backend{store_, nullptr, launcher, nullptr}));
  }
  std::vector<chatgpt::Notice> notices() {
    std::lock_guard lock(notices_mutex_);
    return notices_;
  }
  std::mutex notices_mutex_;
  std::vector<chatgpt::Notice> notices_;
  test::TempDir dir_;
  test::FakeShell shell_;
  std::shared_ptr<SettingsStore> store_;
};

TEST_F(MainWindowClose, FirstCloseHidesAndRemembersTheTrayHint) {
  register_backend();
  shell_.add_window("main", true);
  EXPECT_TRUE(on_window_event(shell_, "main", shell::WindowEvent::CloseRequested));
  EXPECT_FALSE(shell_.visible("main"));
  EXPECT_TRUE(store_->snapshot().toldTray);
  EXPECT_TRUE(SettingsStore::load(dir_.path())->snapshot().toldTray);  // saved to the file

  EXPECT_THAT(notices(), ElementsAre(chatgpt::Notice::StillRunning));

  ASSERT_TRUE(shell_.show_window("main").ok());
  EXPECT_TRUE(on_window_event(shell_, "main", shell::WindowEvent::CloseRequested));
  EXPECT_FALSE(shell_.visible("main"));
  EXPECT_THAT(notices(), ElementsAre(chatgpt::Notice::StillRunning));  // told once only
}

// The window is up before set-up has the settings: closes that early hide it at once,
// and the hint follows, once, when the state is in.
TEST_F(MainWindowClose, BeforeTheStateHidesAtOnceAndTellsOnceTheStateIsIn) {
  shell_.add_window("main", true);
  EXPECT_TRUE(on_window_event(shell_, "main", shell::WindowEvent::CloseRequested));
  EXPECT_FALSE(shell_.visible("main"));
  ASSERT_TRUE(shell_.show_window("main").ok());
  EXPECT_TRUE(on_window_event(shell_, "main", shell::WindowEvent::CloseRequested));
  EXPECT_FALSE(shell_.visible("main"));

  register_backend();
  ASSERT_TRUE(test::eventually([&] { return store_->snapshot().toldTray && !notices().empty(); }));
  EXPECT_TRUE(SettingsStore::load(dir_.path())->snapshot().toldTray);
  EXPECT_THAT(notices(), ElementsAre(chatgpt::Notice::StillRunning));
}

TEST_F(MainWindowClose, OtherWindowsTakeTheirNormalCourse) {
  register_backend();
  shell_.add_window("main", true);
  shell_.add_window("notice-1", true);
  EXPECT_FALSE(on_window_event(shell_, "notice-1", shell::WindowEvent::CloseRequested));
  EXPECT_FALSE(on_window_event(shell_, "main", shell::WindowEvent::Destroyed));
  EXPECT_TRUE(shell_.visible("main"));
  EXPECT_FALSE(store_->snapshot().toldTray);
}

class SetupTest : public ::testing::Test {
 protected:
  // Settings under dir_/config; no resource folder, so the sidecar is the source tree's.
  // ChatGPT is neither installed nor running, and nothing answers the probes.
  SetupSources paths() {
    SetupSources sources;
    sources.env = [config = (dir_ / "config").string()](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "XDG_CONFIG_HOME") return config;
      return std::nullopt;
    };
    sources.platform = [platform = platform_] { return platform; };
    sources.probes.cdp_port = 1;
    sources.probes.sidecar_port = test::unused_port();
    // No sidecar here: each start fails, and the sweep finds nothing of anybody else's.
    sources.sidecar_dir = dir_ / "no-sidecar";
    sources.sidecar_sweep_pattern = (dir_ / "no-sidecar" / "server.mjs").string();
    // Recorded with what the shell had seen by then: the real ones would act on this
    // test process's own signals.
    auto note = [this](const char* what) {
      quit_handling_.push_back(std::string(what) + " after " + std::to_string(shell_.calls().size()) +
                               (shell_.state<Backend>() ? " with state" : " without state"));
    };
    sources.quit_handling = {[note](shell::Shell&) { note("quit signals"); }, [note] { note("sigterm handler"); },
                             [note](shell::Shell&) { note("shutdown allowance"); }};
    // What follows the window runs before setup() returns, so each step can be checked.
    sources.run_rest = [](std::function<void()> rest) { rest(); };
    return sources;
  }
  std::vector<std::string> quit_handling_;
  std::shared_ptr<test::FakePlatform> platform_ = [] {
    auto platform = std::make_shared<test::FakePlatform>();
    platform->installed = false;
    return platform;
  }();
  test::TempDir dir_;
  test::FakeShell shell_;
};

TEST_F(SetupTest, QuitSwitchExitsAtOnceAndCreatesNothing) {
  EXPECT_TRUE(setup(shell_, {"--quit"}, paths()).ok());
  EXPECT_THAT(shell_.calls(), ElementsAre("exit now 0"));
  EXPECT_TRUE(quit_handling_.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "config"));
  EXPECT_EQ(shell_.state<Backend>(), nullptr);
}

TEST_F(SetupTest, FreshStartShowsFirstThenWritesSettingsRegistersStateAndBuildsTray) {
  shell_.add_window("main", false);
  ASSERT_TRUE(setup(shell_, {}, paths()).ok());
  EXPECT_THAT(shell_.calls(), ElementsAre("show main", "focus main", "tray main-tray", "accessory"));
  // After the window and the state, before the tray; the allowance comes last.
  EXPECT_THAT(quit_handling_, ElementsAre("quit signals after 2 with state", "sigterm handler after 2 with state",
                                          "shutdown allowance after 4 with state"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "com.brightfen.nimbusward.desktop" / "settings.json"));
  ASSERT_NE(shell_.state<Backend>(), nullptr);
  EXPECT_EQ(shell_.state<Backend>()->settings->path(), dir_ / "config" / "com.brightfen.nimbusward.desktop" / "settings.json");
}

TEST_F(SetupTest, LaunchAtLoginIsBroughtInLineWithTheSettingWhereThePlatformHasIt) {
  shell_.add_window("main", false);
  platform_->login_supported = true;
  std::filesystem::create_directories(dir_ / "config" / "com.brightfen.nimbusward.desktop");
  AppSettings stored;
  stored.launchAtLogin = false;
  std::ofstream(dir_ / "config" / "com.brightfen.nimbusward.desktop" / "settings.json") << serialize_settings_file(stored);
  ASSERT_TRUE(setup(shell_, {"--background"}, paths()).ok());
  EXPECT_EQ(platform_->count("login off"), 1);
  EXPECT_EQ(platform_->count("login on"), 0);
}

TEST_F(SetupTest, BackgroundSwitchLeavesTheWindowHidden) {
  shell_.add_window("main", false);
  ASSERT_TRUE(setup(shell_, {"--background"}, paths()).ok());
  EXPECT_FALSE(shell_.visible("main"));
  EXPECT_THAT(shell_.calls(), ElementsAre("tray main-tray", "accessory"));
}

// Only a key that needs the user's consent is asked for, on the "keychain-key" thread,
// and the key it yields is handed to the sidecar.
struct KeyCase {
  const char* name;
  const char* first_answer;  // the error of the silent look-up
  bool prompts;
  bool prompt_yields_key;
  std::string_view logged_target;  // the line the prompt thread leaves, when it prompts
  spdlog::level::level_enum logged_level;
  const char* logged;  // the prompt thread's last line
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class SetupKey : public SetupTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(SetupKey, AsksOnlyWhenInteractionIsRequired) {
  const auto& c = GetParam();
  test::LogCapture logs;
  shell_.add_window("main", false);
  platform_->key_answer = Err{c.first_answer};
  if (c.prompt_yields_key) platform_->key_prompt_answer = storage_key::Key{};
  ASSERT_TRUE(setup(shell_, {"--background"}, paths()).ok());
  EXPECT_TRUE(logs.contains(log::kAppTarget, spdlog::level::err,
                            std::string("no storage key yet, remember choices will not be saved until it is ready: ") +
                                c.first_answer));
  if (c.prompts) {
    ASSERT_TRUE(test::eventually([&] { return platform_->count("storage key prompt") == 1; }));
    ASSERT_TRUE(test::eventually([&] { return logs.contains(c.logged_target, c.logged_level, c.logged); }));
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a prompt thread would have started by now
    EXPECT_EQ(platform_->count("storage key prompt"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SetupKey,
    ::testing::Values(
        // The key reaches the sidecar, which restarts to load it (there is no node here,
        // so the restart itself fails, which is the prompt thread's last word).
        KeyCase{"InteractionRequiredAndGranted", "keychain interaction required", true, true, log::kSidecarTarget,
                spdlog::level::err, "sidecar restart with the storage key failed: could not find a `node` executable"},
        KeyCase{"InteractionRequiredAndRefused", "keychain interaction required", true, false, log::kAppTarget,
                spdlog::level::err, "keychain prompt did not yield a storage key: no keychain"},
        KeyCase{"OtherFailure", "no keychain", false, false, {}, spdlog::level::off, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupTest, TrayFailureEndsTheApplicationWithOne) {
  test::LogCapture logs;
  shell_.add_window("main", false);
  shell_.fail_tray("no session bus");
  ASSERT_TRUE(setup(shell_, {"--background"}, paths()).ok());
  EXPECT_THAT(shell_.calls(), ElementsAre("tray main-tray", "exit 1"));
  EXPECT_TRUE(logs.contains(log::kAppTarget, spdlog::level::err, "error while running NimbusWard Desktop: no session bus"));
  // Nothing after the tray: the system's end-of-session hook is not installed.
  EXPECT_EQ(quit_handling_.size(), 2u);
}

// A keychain that answers after 2 s, or as soon as the test lets it. The window is shown
// and setup() has returned while it is still asked; a page asking for the state then is
// answered once the state is there, and the tray follows the keychain.
TEST_F(SetupTest, TheWindowIsShownBeforeASlowKeychainAnswersAndTheStateFollows) {
  shell_.add_window("main", false);
  std::promise<void> keychain_may_answer;
  auto answer = keychain_may_answer.get_future().share();
  platform_->key_delay = [answer] { answer.wait_for(std::chrono::seconds(2)); };
  auto sources = paths();
  sources.run_rest = {};  // the real way: on the shell's pool for blocking work
  shell::CommandTable commands;
  commands::add_app_commands(commands, {});

  ASSERT_TRUE(setup(shell_, {}, sources).ok());
  EXPECT_THAT(shell_.calls(), ElementsAre("show main", "focus main"));
  EXPECT_TRUE(shell_.visible("main"));
  ASSERT_TRUE(test::eventually([&] { return platform_->count("storage key") == 1; }));
  EXPECT_EQ(platform_->count("storage key answered"), 0);
  EXPECT_EQ(shell_.state<Backend>(), nullptr);

  // The page boots now and asks for the state.
  std::promise<shell::Reply> reply;
  auto replied = reply.get_future();
  commands.invoke(shell_, "get_state", nlohmann::json::object(), "main",
                  [&reply](shell::Reply answer) { reply.set_value(std::move(answer)); });
  keychain_may_answer.set_value();

  ASSERT_EQ(replied.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto state = replied.get();
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(platform_->count("storage key answered"), 1);
  ASSERT_NE(shell_.state<Backend>(), nullptr);
  EXPECT_EQ(state.value()["settings"]["enabled"], true);
  ASSERT_TRUE(test::eventually([&] { return shell_.calls().size() == 4; }));
  EXPECT_THAT(shell_.calls(), ElementsAre("show main", "focus main", "tray main-tray", "accessory"));
}

TEST(ManagedState, FirstRegistrationWins) {
  test::FakeShell shell;
  EXPECT_FALSE(shell.require_state<Backend>().ok());
  auto first = std::make_shared<Backend>();
  EXPECT_TRUE(shell.manage(first));
  EXPECT_FALSE(shell.manage(std::make_shared<Backend>()));
  EXPECT_EQ(shell.state<Backend>(), first);
}

struct DirCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::string expected;
};
void PrintTo(const DirCase& c, std::ostream* os) { *os << c.name; }

class SettingsDir : public ::testing::TestWithParam<DirCase> {};

TEST_P(SettingsDir, FollowsTheXdgRulesWithTheAccountsHomeAsFallback) {
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto found = GetParam().env.find(name);
    if (found == GetParam().env.end()) return std::nullopt;
    return found->second;
  };
  // Without HOME: the home folder of the account entry, never the temporary folder.
  const passwd* account = ::getpwuid(::getuid());
  ASSERT_NE(account, nullptr);
  auto expected = GetParam().expected.empty()
                      ? std::filesystem::path(account->pw_dir) / ".config" / "com.brightfen.nimbusward.desktop"
                      : std::filesystem::path(GetParam().expected);
  EXPECT_NE(settings_dir(env).string().rfind(std::filesystem::temp_directory_path().string(), 0), 0u);
  EXPECT_EQ(settings_dir(env), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, SettingsDir,
    ::testing::Values(
        DirCase{"ConfigHome", {{"XDG_CONFIG_HOME", "/c"}, {"HOME", "/h"}}, "/c/com.brightfen.nimbusward.desktop"},
        DirCase{"Home", {{"HOME", "/h"}}, "/h/.config/com.brightfen.nimbusward.desktop"},
        DirCase{"RelativeConfigHomeIgnored", {{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}},
                "/h/.config/com.brightfen.nimbusward.desktop"},
        DirCase{"Nothing", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SidecarDir, BundledScriptWinsElseTheSourceTreeFallback) {
  test::TempDir resources;
  auto fallback = sidecar_dir(resources.path());
  EXPECT_EQ(fallback.filename(), "sidecar");
  EXPECT_EQ(fallback.parent_path().filename(), "..");
  std::filesystem::create_directories(resources / "sidecar" / "server.mjs");  // a folder is not a script
  EXPECT_EQ(sidecar_dir(resources.path()), fallback);
  std::filesystem::remove(resources / "sidecar" / "server.mjs");
  std::ofstream(resources / "sidecar" / "server.mjs") << "// sidecar";
  EXPECT_EQ(sidecar_dir(resources.path()), resources / "sidecar");
  EXPECT_EQ(sidecar_dir(std::nullopt), fallback);
}

TEST(PagesDir, DevelopmentOverride) {
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  auto set = [](const char* name) -> std::optional<std::string> {
    return std::string(name) == "NIMBUSWARD_PAGES_DIR" ? std::optional<std::string>("/dev/pages") : std::nullopt;
  };
  EXPECT_EQ(pages_dir(std::filesystem::path("/r"), none), "/r/pages");
  EXPECT_EQ(pages_dir(std::filesystem::path("/r"), set), "/dev/pages");
}

}  // namespace
}  // namespace nw::app
