/*
 * Tests MacPlatform against a scripted Machine that answers pgrep, pkill, osascript, open and zsh
 * as the fake runner, with a simulated clock. The cases cover how ChatGPT.app is located: first
 * the system then the home Applications folder, and only after that osascript by bundle
 * identifier, with Trash and /Volumes paths rejected. They also cover the thirty-second cache of
 * the install answer. Relaunch and quit are checked as signal sequences with a 5000 ms polite
 * wait, all blocked while the installer runs. The remaining cases cover process-name truncation,
 * the settings pane and the order of node lookup.
 */
#include "platform/macos/mac_platform.hpp"

#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_runner.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace nw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using test::exits;
using test::ToolCall;

// A scripted machine: which processes run, what osascript answers, how tools behave.
struct Machine {
  bool chatgpt = false;
  bool installer = false;
  bool chatgpt_ignores_term = false;
  std::map<std::string, std::string> osascript_answers;  // bundle id -> printed path
  int open_exit = 0;

  // pgrep's args[1] is the process name, and a running process is reported as pid 4242. The
  // osascript answer is the path for the first identifier, in map order, whose quoted form appears
  // in the script. Any program not scripted here fails as the runner would for a missing file.
  Result<ToolRun> answer(const ToolCall& call) {
    if (call.program == "pgrep") {
      // "ChatGPT" maps to chatgpt and "ChatGPTInstaller" to installer. Any other name, such as the
      // cut "ChatGPTInstalle", is not running.
      const bool running = call.args[1] == "ChatGPT" ? chatgpt : call.args[1] == "ChatGPTInstaller" && installer;
      return running ? exits(0, "4242\n") : exits(1);
    }
    if (call.program == "pkill") {
      // SIGKILL always stops ChatGPT. SIGTERM stops it only when chatgpt_ignores_term is false.
      if (call.args[0] == "-KILL" || !chatgpt_ignores_term) chatgpt = false;
      return exits(0);
    }
    if (call.program == "osascript") {
      for (const auto& [id, path] : osascript_answers) {
        // The surrounding quotes require the whole identifier as a string literal, not a prefix of
        // a longer one.
        if (call.args[1].find('"' + id + '"') != std::string::npos) return exits(0, path);
      }
      return exits(1);
    }
    // A successful open starts ChatGPT, so later pgrep polls see it running.
    if (call.program == "open") {
      if (open_exit == 0) chatgpt = true;
      return exits(open_exit);
    }
    if (call.program == "zsh") return exits(0, "");
    return Err{call.program + ": No such file or directory"};
  }
};

class MacPlatformTest : public ::testing::Test {
 protected:
  MacPlatformTest() {
    runner_->answer_with([this](const ToolCall& call) { return machine_.answer(call); });
    fs::create_directories(system_apps_);
    fs::create_directories(home_apps_);
  }

  // Unlike the Linux fixture, the platform is built once and reused. node_candidates_ is copied at
  // that point and must be set before the first call. env_ is read through the lambda on every
  // lookup.
  MacPlatform& platform() {
    if (!platform_) {
      ProcessControl control;
      control.runner = runner_;
      // Starts from the real tool paths, then swaps in the bare names that Machine recognizes.
      control.tools = macos_tool_paths();
      control.tools.pgrep = "pgrep";
      control.tools.osascript = "osascript";
      control.tools.open = "open";
      control.tools.login_shell = "zsh";
      control.tools.node_candidates = node_candidates_;
      control.timing.now = [this] { return now_; };
      control.timing.sleep = [this](std::chrono::milliseconds step) { now_ += step; };
      control.env = [this](const char* name) -> std::optional<std::string> {
        auto found = env_.find(name);
        if (found == env_.end()) return std::nullopt;
        return found->second;
      };
      // The home folder is not passed in: it is found as HOME/Applications, so clearing env_
      // removes it from the search.
      control.system_applications = system_apps_;
      platform_ = std::make_unique<MacPlatform>(std::move(control), nullptr);
    }
    return *platform_;
  }

  // The trailing space keeps a program name from matching a longer one.
  std::vector<std::string> tool_calls(const std::string& program) const {
    std::vector<std::string> out;
    for (const auto& call : runner_->calls()) {
      if (call.starts_with(program + " ")) out.push_back(call);
    }
    return out;
  }
  // An empty directory named ChatGPT.app is enough to count as a bundle.
  fs::path make_bundle(const fs::path& folder) {
    fs::create_directories(folder / "ChatGPT.app");
    return folder / "ChatGPT.app";
  }

  test::TempDir dir_;
  fs::path system_apps_ = dir_ / "Applications";
  fs::path home_apps_ = dir_ / "home" / "Applications";
  std::map<std::string, std::string> env_{{"HOME", (dir_ / "home").string()}};
  std::vector<fs::path> node_candidates_;
  std::shared_ptr<test::FakeRunner> runner_ = std::make_shared<test::FakeRunner>();
  Machine machine_;
  ProcessTiming::Clock::time_point now_{};
  std::unique_ptr<MacPlatform> platform_;
};

TEST_F(MacPlatformTest, BundleInTheFirstFolderNeedsNoOsascript) {
  make_bundle(system_apps_);
  EXPECT_TRUE(platform().chatgpt_installed());
  EXPECT_EQ(runner_->count("osascript"), 0);
}

TEST_F(MacPlatformTest, BundleInTheHomeFolderIsFoundWithoutOsascript) {
  make_bundle(home_apps_);
  EXPECT_EQ(resolve_chatgpt_app(platform().control()), home_apps_ / "ChatGPT.app");
  EXPECT_EQ(runner_->count("osascript"), 0);
}

// Without HOME only the system folder is searched. osascript is then asked for both identifiers,
// and Machine answers each with exit 1.
TEST_F(MacPlatformTest, WithoutHomeOnlyTheSystemFolderIsSearched) {
  make_bundle(home_apps_);
  env_.clear();
  EXPECT_FALSE(platform().chatgpt_installed());
  EXPECT_EQ(runner_->count("osascript"), 2);  // both identifiers asked
}

// com.openai.codex is asked first, then com.openai.chat. Surrounding spaces and the newline are
// trimmed, but the trailing slash is kept.
TEST_F(MacPlatformTest, OsascriptAnswersAreTrimmedAndAskedInIdentifierOrder) {
  auto bundle = make_bundle(dir_ / "elsewhere");
  machine_.osascript_answers["com.openai.chat"] = "  " + bundle.string() + "/\n";
  EXPECT_EQ(resolve_chatgpt_app(platform().control()), fs::path(bundle.string() + "/"));
  auto asked = tool_calls("osascript");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find("com.openai.codex"), std::string::npos);
  EXPECT_NE(asked[1].find("com.openai.chat"), std::string::npos);
}

// One answer lies in .Trash and the other does not exist, so neither is accepted.
TEST_F(MacPlatformTest, BundlesInTrashOrMissingCountAsNotInstalled) {
  auto trashed = make_bundle(dir_ / ".Trash");
  machine_.osascript_answers["com.openai.codex"] = trashed.string();
  machine_.osascript_answers["com.openai.chat"] = (dir_ / "gone" / "ChatGPT.app").string();
  EXPECT_FALSE(platform().chatgpt_installed());
}

// "/Volumes/" and anything under it is rejected, but bare "/Volumes" and "/VolumesX" are not. A
// ".Trash" or ".Trashes" component is rejected, while "Trash" without the dot is accepted.
TEST(BundlePathRules, MountedVolumesAndTrashAreRejected) {
  EXPECT_TRUE(is_rejected_bundle_path("/Volumes/ChatGPT/ChatGPT.app"));
  EXPECT_TRUE(is_rejected_bundle_path("/Volumes/"));
  EXPECT_TRUE(is_rejected_bundle_path("/Users/a/.Trash/ChatGPT.app"));
  EXPECT_TRUE(is_rejected_bundle_path("/Volumes/Data/.Trashes/ChatGPT.app"));
  EXPECT_FALSE(is_rejected_bundle_path("/Volumes"));
  EXPECT_FALSE(is_rejected_bundle_path("/VolumesX/ChatGPT.app"));
  EXPECT_FALSE(is_rejected_bundle_path("/Applications/ChatGPT.app"));
  EXPECT_FALSE(is_rejected_bundle_path("/Users/a/Trash/ChatGPT.app"));
}

// Trace: the first lookup at 0 s is cached, so at 29 s the deleted bundle still counts.
// Invalidating forces a lookup at 29 s. At 59 s that answer is exactly 30 s old and is looked up
// again, so an entry expires once its age reaches 30 s.
TEST_F(MacPlatformTest, InstallAnswerIsCachedForThirtySecondsUnlessInvalidated) {
  auto bundle = make_bundle(system_apps_);
  EXPECT_TRUE(platform().chatgpt_installed());
  fs::remove(bundle);
  now_ += 29s;
  EXPECT_TRUE(platform().chatgpt_installed());  // from the cache, though deleted
  EXPECT_EQ(runner_->count("osascript"), 0);

  platform().invalidate_install_cache();
  EXPECT_FALSE(platform().chatgpt_installed());
  EXPECT_EQ(runner_->count("osascript"), 2);

  make_bundle(system_apps_);
  now_ += 30s;  // exactly the time to live: looked up again
  EXPECT_TRUE(platform().chatgpt_installed());
}

// Exit 0 with empty output counts as not running, as does a runner error. Only a printed pid
// counts as running, and the name is matched exactly with -x.
TEST_F(MacPlatformTest, PgrepSuccessWithoutOutputIsNotRunning) {
  runner_->answer_with([](const ToolCall&) { return exits(0, ""); });
  EXPECT_FALSE(platform().chatgpt_running());
  runner_->answer_with([](const ToolCall&) { return Err{"pgrep: not found"}; });
  EXPECT_FALSE(platform().chatgpt_running());
  runner_->answer_with([](const ToolCall&) { return exits(0, "12\n"); });
  EXPECT_TRUE(platform().chatgpt_running());
  EXPECT_THAT(runner_->calls(), Contains("pgrep -x ChatGPT"));
}

// SIGTERM is sent even though nothing runs. The pgrep poll already sees nothing, so no SIGKILL
// follows and no time passes. open -n starts a new instance with the debug port as an app
// argument.
TEST_F(MacPlatformTest, RelaunchWithNothingRunningSendsTermOnlyThenOpens) {
  auto bundle = make_bundle(system_apps_);
  ASSERT_TRUE(platform().relaunch_chatgpt_with_cdp(9222).ok());
  EXPECT_THAT(tool_calls("pkill"), ElementsAre("pkill -TERM -x ChatGPT"));
  EXPECT_THAT(tool_calls("open"),
              ElementsAre("open -na " + bundle.string() + " --args --remote-debugging-port=9222"));
  EXPECT_EQ(now_, ProcessTiming::Clock::time_point{});  // no waiting for a process that is gone
}

// The SIGKILL comes at 5000 ms or later, and less than one 150 ms poll past it.
TEST_F(MacPlatformTest, RelaunchKillsAChatgptThatIgnoresTermAfterTheLimit) {
  make_bundle(system_apps_);
  machine_.chatgpt = true;
  machine_.chatgpt_ignores_term = true;
  ASSERT_TRUE(platform().relaunch_chatgpt_with_cdp(9333).ok());
  EXPECT_THAT(tool_calls("pkill"), ElementsAre("pkill -TERM -x ChatGPT", "pkill -KILL -x ChatGPT"));
  EXPECT_GE(now_ - ProcessTiming::Clock::time_point{}, 5000ms);
  EXPECT_LT(now_ - ProcessTiming::Clock::time_point{}, 5000ms + 150ms);
}

// One failing relaunch. cache_emptied says whether the failure invalidated the install cache.
struct RelaunchFailure {
  const char* name;
  bool installer;
  bool bundle;
  int open_exit;
  const char* error;  // {} stands for the bundle path
  bool cache_emptied;
};
// Prints the case name, so failures read by cause.
void PrintTo(const RelaunchFailure& c, std::ostream* os) { *os << c.name; }

class RelaunchFails : public MacPlatformTest, public ::testing::WithParamInterface<RelaunchFailure> {};

TEST_P(RelaunchFails, WithItsMessage) {
  const auto& c = GetParam();
  const auto bundle = system_apps_ / "ChatGPT.app";
  if (c.bundle) make_bundle(system_apps_);
  machine_.installer = c.installer;
  machine_.open_exit = c.open_exit;
  EXPECT_EQ(platform().chatgpt_installed(), c.bundle);  // fills the cache

  auto result = platform().relaunch_chatgpt_with_cdp(9222);
  ASSERT_FALSE(result.ok());
  std::string expected = c.error;
  // The bundle path is put in place of "{}".
  if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, bundle.string());
  EXPECT_EQ(result.error(), expected);
  if (c.installer) {
    EXPECT_TRUE(tool_calls("pkill").empty());
  }

  // Flip the bundle's existence: only an emptied cache sees the change.
  if (c.bundle) {
    fs::remove(bundle);
  } else {
    make_bundle(system_apps_);
  }
  // Only an emptied cache sees the flipped state. Otherwise the earlier cached answer, c.bundle,
  // is returned.
  EXPECT_EQ(platform().chatgpt_installed(), c.cache_emptied ? !c.bundle : c.bundle);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, RelaunchFails,
    ::testing::Values(RelaunchFailure{"InstallerRunning", true, true, 0, "ChatGPT installer is running", false},
                      RelaunchFailure{"NoBundle", false, false, 0, "no installed ChatGPT.app to launch", true},
                      RelaunchFailure{"OpenFails", false, true, 1, "failed to relaunch {}", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Each call logs once, which gives two log lines and no pkill.
TEST_F(MacPlatformTest, QuitLeavesChatgptAloneWhileTheInstallerRuns) {
  machine_.chatgpt = true;
  machine_.installer = true;
  test::LogCapture logs;
  platform().quit_chatgpt();
  platform().force_quit_chatgpt();
  EXPECT_TRUE(tool_calls("pkill").empty());
  EXPECT_TRUE(machine_.chatgpt);
  EXPECT_EQ(logs.count(log::kPlatformTarget, spdlog::level::info, "ChatGPT installer is running - not closing ChatGPT"),
            2);
}

TEST_F(MacPlatformTest, QuitAsksPolitelyThenForces) {
  machine_.chatgpt = true;
  machine_.chatgpt_ignores_term = true;
  test::LogCapture logs;
  platform().quit_chatgpt();
  EXPECT_THAT(tool_calls("pkill"), ElementsAre("pkill -TERM -x ChatGPT", "pkill -KILL -x ChatGPT"));
  EXPECT_FALSE(machine_.chatgpt);
  EXPECT_TRUE(logs.contains(log::kPlatformTarget, spdlog::level::info, "closing ChatGPT"));
}

TEST_F(MacPlatformTest, QuitWithChatgptGoneDoesNothing) {
  platform().quit_chatgpt();
  platform().force_quit_chatgpt();
  EXPECT_TRUE(tool_calls("pkill").empty());
}

// Force quit sends SIGKILL at once, with no SIGTERM and no wait.
TEST_F(MacPlatformTest, ForceQuitKillsAtOnce) {
  machine_.chatgpt = true;
  test::LogCapture logs;
  platform().force_quit_chatgpt();
  EXPECT_THAT(tool_calls("pkill"), ElementsAre("pkill -KILL -x ChatGPT"));
  EXPECT_TRUE(logs.contains(log::kPlatformTarget, spdlog::level::info, "killing ChatGPT"));
}

// With a limit of 15, the 16-character "ChatGPTInstaller" is cut to "ChatGPTInstalle". The
// scripted pgrep does not know that name and reports nothing. Only a copy of the control is
// changed.
TEST_F(MacPlatformTest, LongProcessNamesAreCutToWhatTheKernelKeeps) {
  ProcessControl control = platform().control();
  control.tools.process_name_limit = 15;
  machine_.installer = true;
  EXPECT_FALSE(process_running(control, "ChatGPTInstaller"));  // the scripted pgrep wants the full name
  EXPECT_THAT(runner_->calls(), Contains("pgrep -x ChatGPTInstalle"));
}

TEST_F(MacPlatformTest, PermissionSettingsOpenTheAccessibilityPane) {
  platform().open_permission_settings();
  EXPECT_THAT(tool_calls("open"),
              ElementsAre("open x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"));
  // Accessibility is not needed and launch at login is not offered on this platform.
  EXPECT_FALSE(platform().needs_accessibility());
  EXPECT_FALSE(platform().launch_at_login_supported());
}

class FindNode : public MacPlatformTest {
 protected:
  // Writes a plain file without changing its permissions.
  fs::path make_file(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
  }
};

// The first existing candidate wins over PATH, and a missing candidate is skipped. No shell is
// started.
TEST_F(FindNode, CandidatesComeFirst) {
  auto candidate = make_file(dir_ / "opt" / "node");
  node_candidates_ = {dir_ / "missing" / "node", candidate};
  env_["PATH"] = (dir_ / "bin").string();
  make_file(dir_ / "bin" / "node");
  EXPECT_EQ(platform().find_node(), candidate);
  EXPECT_EQ(runner_->count("zsh"), 0);
}

// A directory named node does not count. The empty entry between the two folders does not stop the
// search.
TEST_F(FindNode, ThenEachPathFolderInOrder) {
  fs::create_directories(dir_ / "a" / "node");  // a folder named node is not it
  auto second = make_file(dir_ / "b" / "node");
  env_["PATH"] = (dir_ / "a").string() + "::" + (dir_ / "b").string();
  EXPECT_EQ(platform().find_node(), second);
}

// With no candidates and no PATH, the login shell is asked. Its trailing newline is trimmed.
TEST_F(FindNode, ThenTheLoginShellsAnswerTrimmed) {
  auto node = make_file(dir_ / "profile" / "node");
  runner_->answer_with([&](const ToolCall& call) {
    EXPECT_THAT(call.args, ElementsAre("-lc", "command -v node"));
    return exits(0, node.string() + "\n");
  });
  EXPECT_EQ(platform().find_node(), node);
}

// A nonzero exit and a runner error both give no node.
TEST_F(FindNode, NothingWhenTheShellFindsNothingOrCannotRun) {
  runner_->answer_with([](const ToolCall&) { return exits(1, "\n"); });
  EXPECT_FALSE(platform().find_node().has_value());
  runner_->answer_with([](const ToolCall&) { return Err{"zsh: not found"}; });
  EXPECT_FALSE(platform().find_node().has_value());
}

}  // namespace
}  // namespace nw::platform
