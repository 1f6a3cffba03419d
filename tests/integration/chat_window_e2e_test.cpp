// ChatGPT's app window on Linux, end to end: the application binary with Debian's
// Chromium opening a local page in place of chatgpt.com, on the real debug port 9222.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "child_process.hpp"
#include "temp_dir.hpp"
#include "test_http_server.hpp"

namespace nw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::capture_output;
using test::ChildProcess;
using test::eventually;

constexpr const char* kChromium = "/usr/bin/chromium";

// Live processes whose command line names `profile`.
std::string processes_of(const fs::path& profile) {
  return capture_output("pgrep -r R,S,D,T,t,I -a -f -- '[-]-user-data-dir=" + profile.string() + "( |$)' || true");
}

class ChatWindowEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "no Chromium";
  }
  ~ChatWindowEndToEnd() override {
    capture_output("pkill -KILL -f -- '[-]-user-data-dir=" + dir_.path().string() + "'; true");
  }

  std::map<std::string, std::string> environment() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"NIMBUSWARD_BROWSER", kChromium},
            {"NIMBUSWARD_CHATGPT_URL", page_url()}};
  }
  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(page_.port()) + "/chat/"; }
  fs::path profile() const { return dir_ / "data" / "nimbusward-desktop" / "chatgpt-profile"; }
  std::unique_ptr<ChildProcess> launch_app() {
    auto app = std::make_unique<ChildProcess>(NIMBUSWARD_BINARY, std::vector<std::string>{"--background"},
                                              environment(), (dir_ / "app.log").string());
    EXPECT_TRUE(app->started());
    return app;
  }
  // The page is on the debug port, where the application looks for ChatGPT.
  bool chatgpt_page_listed() const {
    return capture_output("curl -s --max-time 1 http://127.0.0.1:9222/json/list").find(page_url()) !=
           std::string::npos;
  }
  bool window_has_port() const { return processes_of(profile()).find("--remote-debugging-port=9222") != std::string::npos; }
  void quit(ChildProcess& app) {
    ChildProcess second(NIMBUSWARD_BINARY, {"--quit"}, environment());
    EXPECT_EQ(second.wait_exit(10s), std::optional<int>(0));
    EXPECT_EQ(app.wait_exit(20s), std::optional<int>(0));
  }
  std::string log() const {
    std::ifstream in(dir_ / "app.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  test::TempDir dir_;
  test::TestHttpServer page_{[](const test::TestRequest&) {
    return test::TestReply{200, "<!doctype html><title>chat</title><p>chat", "text/html"};
  }};
};

TEST_F(ChatWindowEndToEnd, AClosedWindowIsOpenedWithThePortAndClosedOnQuit) {
  auto app = launch_app();
  EXPECT_TRUE(eventually([&] { return chatgpt_page_listed(); }, 60s)) << log() << processes_of(profile());
  EXPECT_TRUE(window_has_port());
  EXPECT_EQ(fs::status(profile()).permissions() & fs::perms::all, fs::perms::owner_all);
  quit(*app);
  EXPECT_TRUE(eventually([&] { return processes_of(profile()).empty(); }, 10s)) << processes_of(profile());
}

TEST_F(ChatWindowEndToEnd, AWindowWithoutThePortIsRestartedWithItAndTheUsersOtherBrowserIsLeftAlone) {
  // The user's own browser, another profile, and ChatGPT's window opened without the port.
  const auto users_profile = dir_ / "users-browser";
  std::vector<std::string> headless{"--headless", "--no-sandbox", "--no-first-run", "--disable-gpu"};
  auto users_args = headless;
  users_args.push_back("--user-data-dir=" + users_profile.string());
  users_args.push_back("about:blank");
  ChildProcess users_browser(kChromium, users_args, {}, (dir_ / "users-browser.log").string());
  fs::create_directories(profile());
  auto by_hand_args = headless;
  by_hand_args.push_back("--user-data-dir=" + profile().string());
  by_hand_args.push_back(page_url());
  ChildProcess by_hand(kChromium, by_hand_args, {}, (dir_ / "by-hand.log").string());
  ASSERT_TRUE(eventually([&] { return !processes_of(profile()).empty() && !processes_of(users_profile).empty(); }, 20s));

  auto app = launch_app();
  EXPECT_TRUE(by_hand.wait_exit(30s).has_value()) << log();
  EXPECT_TRUE(eventually([&] { return chatgpt_page_listed(); }, 60s)) << log() << processes_of(profile());
  EXPECT_TRUE(users_browser.running());
  quit(*app);
  EXPECT_TRUE(eventually([&] { return processes_of(profile()).empty(); }, 10s));
  EXPECT_TRUE(users_browser.running());
  EXPECT_FALSE(processes_of(users_profile).empty());
}

}  // namespace
}  // namespace nw
