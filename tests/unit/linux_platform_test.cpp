// ChatGPT's app window on Linux against a recording runner: which processes count as
// it, how it is opened with the debug port and closed, and the autostart entry.
#include "platform/linux/linux_platform.hpp"

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_runner.hpp"
#include "platform/linux/autostart.hpp"
#include "temp_dir.hpp"

namespace nw::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::exits;
using test::ToolCall;
using ::testing::ElementsAre;

// Reads the whole file through its stream buffer, so the autostart test can compare the entry's
// exact bytes.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One process command line and whether the profile pattern must match it.
struct CommandLine {
  const char* text;
  bool ours;
};

class ProfilePattern : public ::testing::TestWithParam<CommandLine> {};

// pkill and pgrep read the pattern as an extended regular expression.
TEST_P(ProfilePattern, MatchesOnlyTheWindowsOfOurProfile) {
  // The profile path holds a dot, a space and parentheses, all special in an extended regular
  // expression. The cases check that they are matched literally: "aXb" must not match through the
  // dot. A match must end at a space or at the end of the line, so "chatgpt-profile2" does not
  // count as a prefix match. The last case is the command line of the pkill that carries the
  // pattern itself, which must not match it.
  const std::regex pattern(profile_process_pattern("/home/a.b/data (x)/chatgpt-profile"), std::regex::extended);
  EXPECT_EQ(std::regex_search(GetParam().text, pattern), GetParam().ours) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, ProfilePattern,
    ::testing::Values(
        CommandLine{"/usr/lib/chromium/chromium --app=https://chatgpt.com/ --user-data-dir=/home/a.b/data (x)/chatgpt-profile --remote-debugging-port=9222", true},
        CommandLine{"/usr/lib/chromium/chromium --type=renderer --user-data-dir=/home/a.b/data (x)/chatgpt-profile", true},
        CommandLine{"/usr/lib/chromium/chromium --user-data-dir=/home/a.b/data (x)/chatgpt-profile2", false},
        CommandLine{"/usr/lib/chromium/chromium --user-data-dir=/home/aXb/data (x)/chatgpt-profile", false},
        CommandLine{"/usr/lib/chromium/chromium", false},  // the user's own browser
        CommandLine{"pkill -TERM -f [-]-user-data-dir=/home/a\\.b/data \\(x\\)/chatgpt-profile( |$)", false}));

// The fixture puts a fake chromium in bin_ and marks it owner-executable. It also scripts the fake
// runner's answers to pgrep and pkill.
class LinuxPlatformTest : public ::testing::Test {
 protected:
  LinuxPlatformTest() {
    fs::create_directories(bin_);
    std::ofstream(bin_ / "chromium") << "#!/bin/sh\n";
    fs::permissions(bin_ / "chromium", fs::perms::owner_all);
    // The window is pid 42 and the installer is pid 9. A pgrep whose last argument is
    // kInstallerProcess asks about the installer, and any other pgrep asks about the window. Exit
    // 1 means no match. pkill -KILL always ends the window. -TERM ends it unless ignores_term_ is
    // set.
    runner_->answer_with([this](const ToolCall& call) -> Result<ToolRun> {
      if (call.program == "pgrep") {
        const bool installer = call.args.back() == kInstallerProcess;
        if (installer) return installer_ ? exits(0, "9\n") : exits(1);
        return window_alive_ ? exits(0, "42\n") : exits(1);
      }
      if (call.program == "pkill" && call.args.front() == "-KILL") window_alive_ = false;
      if (call.program == "pkill" && call.args.front() == "-TERM" && !ignores_term_) window_alive_ = false;
      return exits(0);
    });
  }

  // Each call builds a new LinuxPlatform and replaces the previous one. A reference kept from an
  // earlier call must not be used after the next call. Rebuilding also makes the browser lookup
  // run again.
  LinuxPlatform& platform(bool as_root = false) {
    LinuxPlatformConfig config;
    config.control.runner = runner_;
    config.control.tools.pgrep = "pgrep";
    config.control.tools.pkill = "pkill";
    config.control.timing.now = [this] { return now_; };
    // Sleeping advances now_ by the requested step instead of waiting. Timeouts are therefore
    // measured in simulated time and the tests take no real time.
    config.control.timing.sleep = [this](std::chrono::milliseconds step) { now_ += step; };
    // Only PATH is answered, and it holds bin_ alone. The browser lookup can therefore find only
    // the fake chromium.
    config.control.env = [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "PATH") return bin_.string();
      return std::nullopt;
    };
    config.window.profile_dir = dir_ / "data" / "chatgpt-profile";
    config.autostart_entry = dir_ / "config" / "autostart" / "nimbusward-desktop.desktop";
    config.executable = "/usr/bin/nimbusward-desktop";
    config.running_as_root = as_root;
    platform_ = std::make_unique<LinuxPlatform>(std::move(config), nullptr);
    return *platform_;
  }
  // The expected pattern comes from the same function the platform uses, so the expectations
  // follow its escaping.
  std::string pattern() const { return profile_process_pattern(dir_ / "data" / "chatgpt-profile"); }
  // pkill's arguments for the processes of our profile that are our own.
  std::string ours() const { return "-U " + std::to_string(::getuid()) + " -f " + pattern(); }

  test::TempDir dir_;
  fs::path bin_ = dir_ / "bin";
  std::shared_ptr<test::FakeRunner> runner_ = std::make_shared<test::FakeRunner>();
  // now_ starts at the clock's epoch, so the elapsed simulated time is now_.time_since_epoch().
  ProcessTiming::Clock::time_point now_{};
  bool window_alive_ = false;
  bool ignores_term_ = false;
  bool installer_ = false;
  std::unique_ptr<LinuxPlatform> platform_;
};

// browser() gives the full path found on PATH. Once chromium is removed, the rebuilt platform
// reports not installed. Relaunch then fails with its message before any browser is run.
TEST_F(LinuxPlatformTest, ABrowserOnThePathMeansInstalledAndTheFirstCandidateFoundOpensTheWindow) {
  EXPECT_TRUE(platform().chatgpt_installed());
  EXPECT_EQ(platform().browser(), (bin_ / "chromium").string());
  // The next platform() call builds a new instance, so the removal is seen.
  fs::remove(bin_ / "chromium");
  auto& fresh = platform();
  EXPECT_FALSE(fresh.chatgpt_installed());
  auto relaunched = fresh.relaunch_chatgpt_with_cdp(9222);
  ASSERT_FALSE(relaunched.ok());
  EXPECT_EQ(relaunched.error(), "no Chromium or Google Chrome to open ChatGPT in");
  EXPECT_EQ(runner_->count("chromium"), 0);
}

// The order is checked first: the installer check, then SIGTERM to this user's processes of the
// profile, then pgrep polls until none is left. Only after that is the browser started. The port
// passed in does not appear on the command line: DevTools go over --remote-debugging-pipe.
TEST_F(LinuxPlatformTest, AWindowIsClosedThenOpenedWithItsDevtoolsOnAPipeInAPrivateProfile) {
  window_alive_ = true;
  ASSERT_TRUE(platform().relaunch_chatgpt_with_cdp(9222).ok());
  const auto profile = dir_ / "data" / "chatgpt-profile";
  EXPECT_THAT(runner_->calls(),
              ElementsAre("pgrep -x ChatGPTInstaller", "pkill -TERM " + ours(), "pgrep -f " + pattern(),
                          "pgrep -f " + pattern(),
                          (bin_ / "chromium").string() + " --app=https://chatgpt.com/ --user-data-dir=" +
                              profile.string() + " --remote-debugging-pipe --no-first-run --no-default-browser-check"));
  // Two descriptors go to the child, the browser's ends of the two pipe directions that
  // --remote-debugging-pipe uses.
  EXPECT_EQ(runner_->handed_descriptors(), 2u);
  // The profile directory is created with mode 0700, so only its owner can read it.
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(LinuxPlatformTest, TheReceiverGetsOurEndsOnlyAndEachNewWindowsPipe) {
  std::vector<DevtoolsPipe> received;
  auto& window = platform();
  window.set_devtools_pipe_receiver([&](DevtoolsPipe pipe) { received.push_back(std::move(pipe)); });
  ASSERT_TRUE(window.relaunch_chatgpt_with_cdp(9222).ok());
  ASSERT_TRUE(window.relaunch_chatgpt_with_cdp(9222).ok());
  ASSERT_EQ(received.size(), 2u);
  for (auto& pipe : received) {
    ASSERT_TRUE(pipe.to_browser && pipe.from_browser);
    // Never inherited by the sidecar or the tools we run.
    EXPECT_TRUE(::fcntl(pipe.to_browser.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(pipe.from_browser.get(), F_GETFD) & FD_CLOEXEC);
    // The browser's ends are not kept here (no browser was started): the end of the
    // window shows at once as the end of its output, and writing to it fails.
    char byte;
    EXPECT_EQ(::read(pipe.from_browser.get(), &byte, 1), 0);
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, writing to a pipe whose reader is closed returns -1 instead of ending
    // the test process.
    EXPECT_EQ(::write(pipe.to_browser.get(), "{}", 3), -1);
  }
  // The first pair is still held open in received. Distinct descriptor numbers therefore show that
  // the second relaunch made new pipes.
  EXPECT_NE(received[0].to_browser.get(), received[1].to_browser.get());
}

// With running_as_root set, --no-sandbox is added as the last argument.
TEST_F(LinuxPlatformTest, AsRootTheBrowserRunsWithoutItsSandbox) {
  ASSERT_TRUE(platform(/*as_root=*/true).relaunch_chatgpt_with_cdp(9222).ok());
  EXPECT_THAT(runner_->calls().back(), ::testing::EndsWith(" --no-sandbox"));
}

// The window ignores SIGTERM. The platform polls every 150 ms until 5000 ms have passed, then
// sends SIGKILL. Both signals use the same uid and profile filter.
TEST_F(LinuxPlatformTest, QuitAsksPolitelyThenKillsOnlyOurProfile) {
  window_alive_ = true;
  ignores_term_ = true;
  platform().quit_chatgpt();
  const auto calls = runner_->calls();
  std::vector<std::string> signals;
  // Only the pkill calls are kept. The pgrep polls in between are left out.
  for (const auto& call : calls) {
    if (call.starts_with("pkill")) signals.push_back(call);
  }
  EXPECT_THAT(signals, ElementsAre("pkill -TERM " + ours(), "pkill -KILL " + ours()));
  // The whole polite wait (polled every 150 ms), then the kill.
  EXPECT_GE(now_.time_since_epoch(), 5000ms);
  EXPECT_LT(now_.time_since_epoch(), 5150ms);
  EXPECT_FALSE(window_alive_);
}

// While the installer runs, quit, force quit and relaunch all leave the window alone and send no
// signal.
TEST_F(LinuxPlatformTest, ARunningInstallerKeepsTheWindowOpen) {
  window_alive_ = true;
  installer_ = true;
  platform().quit_chatgpt();
  platform().force_quit_chatgpt();
  EXPECT_TRUE(window_alive_);
  EXPECT_EQ(runner_->count("pkill"), 0);
  EXPECT_FALSE(platform().relaunch_chatgpt_with_cdp(9222).ok());
}

// The entry is written with mode 0644 and its exact expected content. A stale entry is rewritten
// in full. Removal can be repeated, and no .tmp file is left behind.
TEST_F(LinuxPlatformTest, LaunchAtLoginWritesRepairsAndRemovesTheAutostartEntry) {
  const auto entry = dir_ / "config" / "autostart" / "nimbusward-desktop.desktop";
  EXPECT_TRUE(platform().launch_at_login_supported());
  platform().set_launch_at_login(true);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_EQ(read_text(entry), autostart_entry("/usr/bin/nimbusward-desktop"));
  EXPECT_NE(read_text(entry).find("\nExec=\"/usr/bin/nimbusward-desktop\" --background\n"), std::string::npos);
  struct stat metadata {};
  ::stat(entry.c_str(), &metadata);
  EXPECT_EQ(metadata.st_mode & 0777, 0644u);

  // This simulates an entry that points at an old executable. Enabling again must restore the
  // exact content.
  std::ofstream(entry) << "[Desktop Entry]\nExec=/old/place/nimbusward-desktop\n";
  platform().set_launch_at_login(true);
  EXPECT_EQ(read_text(entry), autostart_entry("/usr/bin/nimbusward-desktop"));

  platform().set_launch_at_login(false);
  EXPECT_FALSE(fs::exists(entry));
  platform().set_launch_at_login(false);  // nothing to remove is fine
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));
}

TEST(AutostartEntry, ExecQuotesThePathTwiceOverAsDesktopEntriesWant) {
  // Quoting inside the argument, then the file's own backslash escapes; % doubled.
  EXPECT_NE(autostart_entry("/opt/my \"apps\"/$x/100%/a\\b/nimbusward-desktop")
                .find(R"(Exec="/opt/my \\"apps\\"/\\$x/100%%/a\\\\b/nimbusward-desktop" --background)"),
            std::string::npos);
}

// NIMBUSWARD_BROWSER replaces the candidate list with that one path, and XDG_DATA_HOME is the root
// of the profile. Without them, three browser names are tried and HOME/.local/share is used.
TEST(ChatWindowConfig, FromTheEnvironment) {
  auto config = chat_window_config([](const char* name) -> std::optional<std::string> {
    const std::string_view key(name);
    if (key == "NIMBUSWARD_BROWSER") return "/opt/chrome/chrome";
    if (key == "XDG_DATA_HOME") return "/data";
    return std::nullopt;
  });
  EXPECT_THAT(config.browsers, ElementsAre("/opt/chrome/chrome"));
  EXPECT_EQ(config.url, "https://chatgpt.com/");
  EXPECT_EQ(config.profile_dir, fs::path("/data/nimbusward-desktop/chatgpt-profile"));
  auto fallback = chat_window_config([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return "/home/u";
    return std::nullopt;
  });
  EXPECT_THAT(fallback.browsers, ElementsAre("chromium", "google-chrome-stable", "google-chrome"));
  EXPECT_EQ(fallback.profile_dir, fs::path("/home/u/.local/share/nimbusward-desktop/chatgpt-profile"));
}

}  // namespace
}  // namespace nw::platform
