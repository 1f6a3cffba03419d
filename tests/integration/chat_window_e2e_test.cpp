// ChatGPT's app window on Linux, end to end: the application binary with Debian's
// Chromium opening a local page in place of chatgpt.com, on the real debug port 9222.
//
// The local chat page stands in for chatgpt.com only as far as the supervision sees it:
// an address under ChatGPT's prefix, and a page that leaves for a sign-in page on
// another host and comes back, as chatgpt.com does when a session is new or expired.
// It does not play a chat (the whole-system test does, against the stand-in).
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
  std::string page_url() const { return "http://127.0.0.1:" + std::to_string(page_port()) + "/chat/"; }
  virtual std::uint16_t page_port() const { return page_.port(); }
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

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The body of GET http://127.0.0.1:port/path, or empty.
std::string http_get(std::uint16_t port, const std::string& path) {
  return capture_output("curl -s --max-time 2 http://127.0.0.1:" + std::to_string(port) + path);
}


// The process id of the browser process of `profile` (not one of its helpers), or empty.
std::string browser_process_of(const fs::path& profile) {
  std::istringstream pids(capture_output("pgrep -r R,S,D,T,t,I -f -- '[-]-user-data-dir=" + profile.string() +
                                         "( |$)' || true"));
  for (std::string pid; pids >> pid;) {
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    const std::string command_line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!command_line.empty() && command_line.find("--type=") == std::string::npos) return pid;
  }
  return {};
}

// A chat page that leaves for a sign-in page on another host when told to, and a
// sign-in page that sends it back when told to; both ask their server every 300 ms.
class SigningIn : public ChatWindowEndToEnd {
 protected:
  std::uint16_t page_port() const override { return chat_.port(); }
  std::string sign_in_url() const { return "http://localhost:" + std::to_string(sign_in_.port()) + "/log-in"; }
  bool chat_listed() const { return http_get(9222, "/json/list").find(page_url()) != std::string::npos; }
  bool sign_in_listed() const { return http_get(9222, "/json/list").find(sign_in_url()) != std::string::npos; }

  std::atomic<bool> away_{false};
  test::TestHttpServer chat_{[this](const test::TestRequest& request) {
    if (request.target.starts_with("/chat/where")) return test::TestReply{200, away_ ? sign_in_url() : "", "text/plain"};
    return test::TestReply{200, follow_script("/chat/where"), "text/html"};
  }};
  test::TestHttpServer sign_in_{[this](const test::TestRequest& request) {
    if (request.target.starts_with("/where")) return test::TestReply{200, away_ ? "" : page_url(), "text/plain"};
    return test::TestReply{200, follow_script("/where"), "text/html"};
  }};

  static std::string follow_script(const std::string& where) {
    return "<!doctype html><title>page</title><script>setInterval(async () => {"
           "const to = await (await fetch('" + where + "')).text(); if (to) location.href = to;"
           "}, 300);</script>";
  }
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

TEST_F(SigningIn, OurWindowSigningInOnAnotherHostIsNeverClosedAndIsProtectedWhenBack) {
  auto app = launch_app();
  // The sidecar answers the application alone; its log (shared with the application's) tells.
  const auto attaches = [&] { return count_of(log(), "attached to ChatGPT's page " + page_url()); };
  ASSERT_TRUE(eventually([&] { return chat_listed() && attaches() > 0; }, 90s)) << log();
  const auto browser = browser_process_of(profile());
  ASSERT_FALSE(browser.empty());

  away_ = true;
  ASSERT_TRUE(eventually([&] { return sign_in_listed() && !chat_listed(); }, 20s)) << http_get(9222, "/json/list");
  // Longer than the attach grace and several passes of the supervision.
  std::this_thread::sleep_for(25s);
  EXPECT_TRUE(sign_in_listed()) << "the sign-in page was closed: " << log();
  EXPECT_EQ(browser_process_of(profile()), browser) << log();

  const auto attaches_before_return = attaches();
  away_ = false;
  EXPECT_TRUE(eventually([&] { return chat_listed() && attaches() > attaches_before_return; }, 30s)) << log();
  EXPECT_EQ(browser_process_of(profile()), browser);
  const auto text = log();
  for (const char* never : {"held by another program", "forcing relaunch", "killing ChatGPT", "notice: Restarting",
                            "notice: ChatGPT was closed", "notice: Reopening"}) {
    EXPECT_EQ(text.find(never), std::string::npos) << never << "\n" << text;
  }
  quit(*app);
}

TEST_F(ChatWindowEndToEnd, TheUsersOwnDebuggingBrowserWithAChatgptTabIsNeverTakenForChatgpt) {
  // A developer's own browser, its debug port on 9222 before we start, on a ChatGPT page.
  const auto users_profile = dir_ / "users-browser";
  ChildProcess users_browser(kChromium,
                             {"--headless", "--no-sandbox", "--no-first-run", "--disable-gpu",
                              "--disable-background-networking", "--user-data-dir=" + users_profile.string(),
                              "--remote-debugging-port=9222", page_url()},
                             {}, (dir_ / "users-browser.log").string());
  ASSERT_TRUE(eventually([&] { return chatgpt_page_listed(); }, 30s));

  auto app = launch_app();
  EXPECT_TRUE(eventually([&] { return log().find("port 9222 is held by another program - keeping ChatGPT closed "
                                                 "until it is free") != std::string::npos; },
                         60s))
      << log();
  // The sidecar is up and is never sent to the user's browser.
  EXPECT_TRUE(eventually([&] { return log().find("listening on http://127.0.0.1:8787") != std::string::npos; }, 60s))
      << log();
  std::this_thread::sleep_for(10s);
  EXPECT_EQ(log().find("attached to ChatGPT's page"), std::string::npos) << log();
  EXPECT_TRUE(processes_of(profile()).empty()) << processes_of(profile());
  quit(*app);
  EXPECT_TRUE(users_browser.running());
  EXPECT_TRUE(chatgpt_page_listed());
}

}  // namespace
}  // namespace nw
