// Process control against the ChatGPT stand-in with the real tools: pgrep, pkill and
// our open and osascript stand-ins. Runs alone (it starts processes named ChatGPT)
// and kills whatever it started.
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chatgpt/probes.hpp"
#include "child_process.hpp"
#include "log_capture.hpp"
#include "net/runtime.hpp"
#include "platform/macos/mac_platform.hpp"
#include "temp_dir.hpp"
#include "test_http_server.hpp"

namespace nw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Runs the real tools and remembers each call.
class RecordingRunner final : public ProcessRunner {
 public:
  // The call is recorded before it is forwarded, so a run that fails still shows up in calls_of,
  // and the real runner's result is returned unchanged.
  Result<ToolRun> run(const std::string& program, const std::vector<std::string>& args, bool capture) override {
    record(program, args);
    return real_.run(program, args, capture);
  }
  // Detached starts are recorded in the same list as ordinary runs, so calls_of cannot tell the
  // two kinds apart.
  Status start_detached(const std::string& program, const std::vector<std::string>& args) override {
    record(program, args);
    return real_.start_detached(program, args);
  }
  // A call matches only when its recorded text begins with the program's file name and a space.
  // For "pkill", "pkill -TERM -x ChatGPT" matches, but a call recorded with no arguments is just
  // "pkill" and never matches.
  std::vector<std::string> calls_of(const std::string& program) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& call : calls_) {
      if (call.starts_with(program + " ")) out.push_back(call);
    }
    return out;
  }

 private:
  // Only the program's file name is kept, so a full tool path is recorded as "pkill -KILL -x
  // ChatGPT". The text is built outside the lock, so the lock covers only the push.
  void record(const std::string& program, const std::vector<std::string>& args) {
    std::string text = fs::path(program).filename().string();
    for (const auto& arg : args) text += " " + arg;
    std::lock_guard lock(mutex_);
    calls_.push_back(text);
  }
  // Every call reaches a PosixProcessRunner, so the tools really run.
  PosixProcessRunner real_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// pkill -x compares the whole process name, and Linux keeps at most 15 characters of it, which is
// why the 16-character installer name appears cut short. The trailing "true" makes the shell line
// succeed even when nothing matched. The wait is needed because pkill returns before the processes
// are gone; it polls pgrep for up to 3 s.
void kill_everything_named_chatgpt() {
  test::capture_output("pkill -KILL -x ChatGPT; pkill -KILL -x ChatGPTInstalle; true");
  test::eventually([] { return test::capture_output("pgrep -x ChatGPT").empty(); }, 3s);
}

// A bundle around a copy of the stand-in, under another executable name.
fs::path make_bundle(const fs::path& folder, const std::string& executable) {
  // The executable is copied, so the running process takes the new file name as its name. The
  // plist names it as CFBundleExecutable with identifier "test." plus that name; for example,
  // "ChatGPTInstaller" yields ChatGPTInstaller.app/Contents/MacOS/ChatGPTInstaller.
  const auto bundle = folder / (executable + ".app");
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::copy_file(fs::path(CHATGPT_STANDIN_BUNDLE) / "Contents" / "MacOS" / "ChatGPT",
                bundle / "Contents" / "MacOS" / executable);
  std::ofstream(bundle / "Contents" / "Info.plist")
      << "<plist><dict><key>CFBundleExecutable</key><string>" << executable
      << "</string><key>CFBundleIdentifier</key><string>test." << executable << "</string></dict></plist>";
  return bundle;
}

class ChatgptProcessTest : public ::testing::Test {
 protected:
  ChatgptProcessTest() {
    // Leftover processes are killed first so that none of them counts as running in this test.
    kill_everything_named_chatgpt();
    // The osascript stand-in searches the HOME it inherits.
    ::setenv("HOME", home_.c_str(), 1);
    fs::create_directories(home_ / "Applications");
    fs::create_directory_symlink(CHATGPT_STANDIN_BUNDLE, home_ / "Applications" / "ChatGPT.app");

    ProcessControl control;
    // The platform shares runner_ with the fixture, so every tool call it makes appears in
    // calls_of.
    control.runner = runner_;
    control.tools = linux_tool_paths(NIMBUSWARD_HELPER_DIR);
    // This folder is never created, so only the temporary home can supply the bundle.
    control.system_applications = home_ / "no-system-applications";
    // HOME is answered from a copy of the test home captured by value; every other name falls
    // through to the real process environment.
    control.env = [home = home_.string()](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "HOME") return home;
      return env::process_env(name);
    };
    control.timing.poll_step = 50ms;
    control.timing.term_wait = 1500ms;
    control.timing.kill_wait = 1000ms;
    control.timing.force_kill_wait = 1000ms;
    platform_ = std::make_unique<MacPlatform>(std::move(control), nullptr);
  }
  // Processes are killed before HOME is restored, mirroring the order used in the constructor.
  ~ChatgptProcessTest() override {
    kill_everything_named_chatgpt();
    ::setenv("HOME", original_home_.c_str(), 1);
  }

  // A separate PosixProcessRunner is used here, so these launches stay out of runner_ and calls_of
  // reports only the platform's calls. For example, {"--ignore-sigterm"} becomes "-na <bundle>
  // --args --ignore-sigterm". A failed ASSERT returns only from this helper.
  void open_bundle(const fs::path& bundle, std::vector<std::string> args = {}) {
    std::vector<std::string> open_args{"-na", bundle.string(), "--args"};
    open_args.insert(open_args.end(), args.begin(), args.end());
    PosixProcessRunner runner;
    auto opened = runner.run(fs::path(NIMBUSWARD_HELPER_DIR) / "open", open_args, false);
    ASSERT_TRUE(opened.ok() && opened.value().succeeded());
  }

  // Members are initialised in declaration order, so the original HOME is read before the
  // constructor body changes it, and home_ is built from the already constructed dir_.
  std::string original_home_ = env::process_env("HOME").value_or("/");
  test::TempDir dir_;
  fs::path home_ = dir_ / "home";
  std::shared_ptr<RecordingRunner> runner_ = std::make_shared<RecordingRunner>();
  std::unique_ptr<MacPlatform> platform_;
};

TEST_F(ChatgptProcessTest, RelaunchWithNothingRunningTermsThenStartsItWithTheDebugPort) {
  const auto port = test::unused_port();
  EXPECT_TRUE(platform_->chatgpt_installed());
  ASSERT_TRUE(platform_->relaunch_chatgpt_with_cdp(port).ok());
  // With nothing running, exactly one TERM is sent and no KILL follows.
  EXPECT_THAT(runner_->calls_of("pkill"), ElementsAre("pkill -TERM -x ChatGPT"));

  chatgpt::ProbeConfig config;
  config.cdp_port = port;
  config.page_prefix = "app://";  // the stand-in's page, as ChatGPT's on macOS
  const chatgpt::Probes probes(config);
  net::Runtime runtime(1, 1);
  EXPECT_TRUE(test::eventually([&] { return runtime.block_on(probes.chatgpt_cdp_ready()); }, 10s));
  EXPECT_TRUE(runtime.block_on(probes.cdp_port_open(port)));
  EXPECT_TRUE(platform_->chatgpt_running());

  platform_->quit_chatgpt();
  // This is checked straight after quit, so quit must return only once the process is gone.
  EXPECT_FALSE(platform_->chatgpt_running());
}

TEST_F(ChatgptProcessTest, AChatgptIgnoringTermIsKilledAfterTheLimit) {
  open_bundle(home_ / "Applications" / "ChatGPT.app", {"--ignore-sigterm"});
  ASSERT_TRUE(test::eventually([&] { return platform_->chatgpt_running(); }, 5s));
  platform_->quit_chatgpt();
  EXPECT_THAT(runner_->calls_of("pkill"), ElementsAre("pkill -TERM -x ChatGPT", "pkill -KILL -x ChatGPT"));
  EXPECT_FALSE(platform_->chatgpt_running());
}

TEST_F(ChatgptProcessTest, QuitLeavesChatgptRunningWhileTheInstallerRuns) {
  open_bundle(home_ / "Applications" / "ChatGPT.app");
  // The installer bundle lives in the temporary folder itself, outside Applications.
  open_bundle(make_bundle(dir_.path(), "ChatGPTInstaller"));
  ASSERT_TRUE(test::eventually([&] { return platform_->chatgpt_installer_running(); }, 5s));
  ASSERT_TRUE(platform_->chatgpt_running());

  test::LogCapture logs;
  platform_->quit_chatgpt();
  EXPECT_TRUE(platform_->chatgpt_running());
  // An empty list means quit sent no signal of any kind while the installer ran.
  EXPECT_TRUE(runner_->calls_of("pkill").empty());
  EXPECT_TRUE(logs.contains(log::kPlatformTarget, spdlog::level::info,
                            "ChatGPT installer is running - not closing ChatGPT"));
}

TEST_F(ChatgptProcessTest, OsascriptStandInFindsTheBundleByIdentifier) {
  // Once ChatGPT.app is gone, the bundle can only be found under its new name through its
  // identifier.
  fs::remove(home_ / "Applications" / "ChatGPT.app");
  fs::create_directory_symlink(CHATGPT_STANDIN_BUNDLE, home_ / "Applications" / "Renamed.app");
  auto bundle = resolve_chatgpt_app(platform_->control());
  ASSERT_TRUE(bundle.has_value());
  EXPECT_EQ(*bundle, fs::path((home_ / "Applications" / "Renamed.app").string() + "/"));
  // Two osascript runs are expected because the first lookup does not find the bundle.
  EXPECT_EQ(runner_->calls_of("osascript").size(), 2u);  // codex first, then chat
}

}  // namespace
}  // namespace nw::platform
