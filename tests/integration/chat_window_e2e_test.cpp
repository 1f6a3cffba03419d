// ChatGPT's app window on Linux, end to end: the application binary with Debian's
// Chromium opening a local page in place of chatgpt.com, its DevTools on the
// application's pipe, the sidecar attached through the application's relay.
//
// The local chat page stands in for chatgpt.com only as far as the supervision sees it:
// an address under ChatGPT's prefix, and a page that leaves for a sign-in page on
// another host and comes back, as chatgpt.com does when a session is new or expired.
// It does not play a chat (the whole-system test does, against the stand-in).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chatgpt_processes.hpp"
#include "child_process.hpp"
#include "settings/app_settings.hpp"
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
  // The sidecar attached to the window's page, through the relay (its log is shared
  // with the application's).
  bool our_page_attached() const { return log().find("attached to ChatGPT's page " + page_url() + "\n") != std::string::npos; }
  // The window's DevTools are on the pipe alone: no debug port in its arguments.
  bool window_has_pipe_only() const {
    const auto processes = processes_of(profile());
    return processes.find("--remote-debugging-pipe") != std::string::npos &&
           processes.find("--remote-debugging-port") == std::string::npos;
  }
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

// The TCP ports any process of `profile` listens on ("ss" names the holder's pid).
std::string listening_ports_of(const fs::path& profile) {
  std::string found;
  std::istringstream pids(capture_output("pgrep -f -- '[-]-user-data-dir=" + profile.string() + "( |$)' || true"));
  const auto sockets = capture_output("ss -ltnpH || true");
  for (std::string pid; pids >> pid;) {
    std::istringstream lines(sockets);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("pid=" + pid + ",") != std::string::npos) found += line + "\n";
    }
  }
  return found;
}

// The HTTP status curl gets as user nobody ("000": no answer at all).
std::string status_as_nobody(std::uint16_t port, const std::string& path, const std::string& headers = "") {
  return capture_output("runuser -u nobody -- curl -s -o /dev/null -w '%{http_code}' --max-time 2 " + headers +
                        " http://127.0.0.1:" + std::to_string(port) + path);
}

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
  // Which page the window shows: the one that asks its server next (the window has
  // one page; the page it left asks no more).
  bool shows(int page) {
    showing_ = kNone;
    return eventually([&] { return showing_ == page; }, 5s);
  }
  bool chat_listed() { return shows(kChat); }
  bool sign_in_listed() { return shows(kSignIn); }

  static constexpr int kNone = 0, kChat = 1, kSignIn = 2;
  std::atomic<bool> away_{false};
  std::atomic<int> showing_{kNone};
  test::TestHttpServer chat_{[this](const test::TestRequest& request) {
    if (request.target.starts_with("/chat/where")) {
      showing_ = kChat;
      return test::TestReply{200, away_ ? sign_in_url() : "", "text/plain"};
    }
    return test::TestReply{200, follow_script("/chat/where"), "text/html"};
  }};
  test::TestHttpServer sign_in_{[this](const test::TestRequest& request) {
    if (request.target.starts_with("/where")) {
      showing_ = kSignIn;
      return test::TestReply{200, away_ ? "" : page_url(), "text/plain"};
    }
    return test::TestReply{200, follow_script("/where"), "text/html"};
  }};

  static std::string follow_script(const std::string& where) {
    return "<!doctype html><title>page</title><script>setInterval(async () => {"
           "const to = await (await fetch('" + where + "')).text(); if (to) location.href = to;"
           "}, 300);</script>";
  }
};

// A chat page that sends one prompt when its server tells it to, reads the streamed
// answer as the chat page does, and posts the text it rebuilt back to its server; the
// server echoes the prompt it received in the delta form, a few characters an event.
//
// What this stand-in does not cover: signing in, chatgpt.com's own headers, cookies,
// auth token and proof-of-work requests, the prepare request ahead of a conversation,
// messages of several parts or of tools, attachments, conversations loaded from
// history, titles, a stream cut short or resumed, and the page's own rendering (the
// page keeps the text in a variable and shows nothing).
class StreamedAnswer : public ChatWindowEndToEnd {
 protected:
  static constexpr const char* kName = "Margaret Holloway";
  static constexpr const char* kEmail = "m.holloway@example.org";
  static constexpr const char* kPhone = "+44 20 7946 0958";

  static std::string prompt() {
    return std::string("Please tidy up this letter \u2014 keep it short:\n\nDear ") + kName +
           ",\nthank you for your call. You can reach me at " + kEmail + " or on " + kPhone + ".\nBest regards";
  }
  // The answer echoes the prompt between a line ahead and one after.
  static std::string answer_to(const std::string& text) {
    return "Here\u2019s the letter, tidied up \u2014 \"nothing\" else changed:\n\n" + text +
           "\n\nShall I make it shorter? \U0001F642";
  }

  void SetUp() override {
    ChatWindowEndToEnd::SetUp();
    // Review off: the prompt goes out without a dialog to answer.
    const auto config = dir_ / "config" / "com.brightfen.nimbusward.desktop";
    fs::create_directories(config);
    fs::permissions(config, fs::perms::owner_all);
    AppSettings settings;
    settings.review = false;
    std::ofstream(config / "settings.json") << serialize_settings_file(settings);
  }

  std::uint16_t page_port() const override { return chat_.port(); }

  struct Seen {
    std::vector<std::string> conversations;  // request bodies
    std::optional<std::string> result;
    std::string result_target;
  };
  Seen seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  std::atomic<bool> go_{false};
  mutable std::mutex mutex_;
  Seen seen_;
  test::TestHttpServer chat_{[this](const test::TestRequest& request) { return answer(request); }};

 private:
  test::TestReply answer(const test::TestRequest& request) {
    if (request.target == "/chat/go") return {200, go_.exchange(false) ? "go" : "", "text/plain"};
    if (request.method == "POST" && request.target.starts_with("/chat/result")) {
      std::lock_guard lock(mutex_);
      seen_.result = request.body;
      seen_.result_target = request.target;
      return {200, "", "text/plain"};
    }
    if (request.method == "POST" && request.target == "/backend-api/conversation") {
      std::string sent;
      try {
        sent = nlohmann::json::parse(request.body).at("messages").at(0).at("content").at("parts").at(0).get<std::string>();
      } catch (const nlohmann::json::exception&) {
      }
      std::lock_guard lock(mutex_);
      seen_.conversations.push_back(request.body);
      if (sent.empty()) return {400, "{\"detail\":\"no prompt\"}", "application/json"};
      return {200, delta_stream(answer_to(sent)), "text/event-stream; charset=utf-8"};
    }
    if (request.target == "/chat/") return {200, page(), "text/html; charset=utf-8"};
    return {404, "", "text/plain"};
  }

  // The text cut into pieces of one to four characters (never inside one), in turn.
  static std::vector<std::string> pieces_of(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t size = 1; at < text.size(); size = size % 4 + 1) {
      std::string piece;
      for (std::size_t k = 0; k < size && at < text.size(); ++k) {
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        piece += text.substr(at, bytes);
        at += bytes;
      }
      pieces.push_back(piece);
    }
    return pieces;
  }

  // The answer in the delta form: the message added, its text appended (a path given
  // once, then bare values; now and then two appends in one patch, bare values going on
  // after it), a closing patch that finishes the message. JSON with non-ASCII escaped.
  static std::string delta_stream(const std::string& text) {
    using Json = nlohmann::ordered_json;
    const auto event = [](const std::string& name, const Json& data) {
      return (name.empty() ? "" : "event: " + name + "\n") + "data: " + data.dump(-1, ' ', true) + "\n\n";
    };
    const std::string path = "/message/content/parts/0";
    const Json message = {{"id", "a-1"},
                          {"author", {{"role", "assistant"}, {"name", nullptr}, {"metadata", Json::object()}}},
                          {"create_time", 1735689600.123},
                          {"update_time", nullptr},
                          {"content", {{"content_type", "text"}, {"parts", Json::array({""})}}},
                          {"status", "in_progress"},
                          {"end_turn", nullptr},
                          {"weight", 1.0},
                          {"metadata", {{"model_slug", "gpt-4o"}, {"parent_id", "u-1"}}},
                          {"recipient", "all"},
                          {"channel", nullptr}};
    std::string out = event("delta_encoding", "v1");
    out += event("delta", {{"p", ""},
                           {"o", "add"},
                           {"v", {{"message", message}, {"conversation_id", "c-1"}, {"error", nullptr}}},
                           {"c", 0}});
    const auto pieces = pieces_of(text);
    const auto append = [&](const std::string& piece) { return Json{{"p", path}, {"o", "append"}, {"v", piece}}; };
    for (std::size_t k = 0; k + 1 < pieces.size(); ++k) {
      if (k == 0) {
        out += event("delta", append(pieces[k]));
      } else if (k % 7 == 3 && k + 2 < pieces.size()) {
        out += event("delta", {{"p", ""}, {"o", "patch"}, {"v", Json::array({append(pieces[k]), append(pieces[k + 1])})}});
        ++k;
      } else {
        out += event("delta", {{"v", pieces[k]}});
      }
    }
    out += event("delta", {{"p", ""},
                           {"o", "patch"},
                           {"v", Json::array({append(pieces.back()),
                                              {{"p", "/message/status"}, {"o", "replace"}, {"v", "finished_successfully"}},
                                              {{"p", "/message/end_turn"}, {"o", "replace"}, {"v", true}},
                                              {{"p", "/message/metadata"},
                                               {"o", "append"},
                                               {"v", {{"finish_details", {{"type", "stop"}}}, {"is_complete", true}}}}})}});
    out += event("", {{"type", "message_stream_complete"}, {"conversation_id", "c-1"}});
    return out + "data: [DONE]\n\n";
  }

  // Waits for "go", sends the prompt as chatgpt.com does, rebuilds the message from
  // the stream's operations as the chat page does, and posts its text (with the
  // message's status) or what went wrong.
  static std::string page() {
    return R"(<!doctype html><meta charset="utf-8"><title>chat</title><script>
const PROMPT = )" + nlohmann::json(prompt()).dump(-1, ' ', true) + R"(;
const post = (where, text) => fetch(where, { method: 'POST', headers: { 'content-type': 'text/plain' }, body: text });
const pause = () => new Promise((resolve) => setTimeout(resolve, 300));
async function converse() {
  while ((await (await fetch('/chat/go')).text()) !== 'go') await pause();
  const response = await fetch('/backend-api/conversation', {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'text/event-stream' },
    body: JSON.stringify({
      action: 'next',
      messages: [{ id: 'u-1', author: { role: 'user' }, create_time: Date.now() / 1000,
                   content: { content_type: 'text', parts: [PROMPT] }, metadata: {} }],
      parent_message_id: 'client-created-root',
      model: 'auto',
    }),
  });
  if (!response.ok) throw new Error('status ' + response.status);
  let message = null;
  let lastPath = '';
  let lastOp = 'append';
  let lastText = null;
  const at = (path) => {
    const keys = path.replace(/^\/message/, '').split('/').slice(1);
    let node = message;
    for (const key of keys.slice(0, -1)) node = node[key];
    return [node, keys[keys.length - 1]];
  };
  const apply = (op, top) => {
    const bare = op.p === undefined && op.o === undefined;
    let path = op.p === undefined ? lastPath : op.p;
    let name = op.o === undefined ? lastOp : op.o;
    // A bare text after a patch goes on with the patch's last text append.
    if (bare && name === 'patch' && typeof op.v === 'string' && lastText) ({ path, name } = lastText);
    if (top) {
      lastPath = path;
      lastOp = name;
    }
    if (name === 'patch') {
      for (const sub of op.v) apply(sub, false);
      return;
    }
    if (path === '') {
      if (name === 'add') message = structuredClone(op.v.message);
      return;
    }
    const [parent, key] = at(path);
    if (name === 'append' && typeof op.v === 'string') {
      parent[key] += op.v;
      if (!top) lastText = { path, name };
    } else if (name === 'append') parent[key] = { ...parent[key], ...op.v };
    else parent[key] = op.v;
  };
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let done = false;
  while (!done) {
    const chunk = await reader.read();
    buffer += chunk.done ? decoder.decode() : decoder.decode(chunk.value, { stream: true });
    let end;
    while ((end = buffer.indexOf('\n\n')) >= 0) {
      const lines = buffer.slice(0, end).split('\n');
      buffer = buffer.slice(end + 2);
      const name = (lines.find((line) => line.startsWith('event: ')) || '').slice(7);
      const data = lines.filter((line) => line.startsWith('data: ')).map((line) => line.slice(6)).join('\n');
      if (data === '[DONE]') done = true;
      else if (name === 'delta') apply(JSON.parse(data), true);
    }
    if (chunk.done) break;
  }
  if (!message) throw new Error('no message');
  await post('/chat/result?' + message.status + '&end_turn=' + message.end_turn, message.content.parts[0]);
}
converse().catch((error) => post('/chat/result?failed', String(error && error.stack || error)));
</script>)";
  }
};

TEST_F(ChatWindowEndToEnd, AClosedWindowIsOpenedOnThePipeAndClosedOnQuit) {
  auto app = launch_app();
  EXPECT_TRUE(eventually([&] { return our_page_attached(); }, 90s)) << log() << processes_of(profile());
  EXPECT_TRUE(window_has_pipe_only()) << processes_of(profile());
  EXPECT_EQ(listening_ports_of(profile()), "");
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
  EXPECT_TRUE(eventually([&] { return our_page_attached(); }, 90s)) << log() << processes_of(profile());
  EXPECT_TRUE(window_has_pipe_only());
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
  ASSERT_TRUE(eventually([&] { return sign_in_listed(); }, 20s)) << log();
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

TEST_F(ChatWindowEndToEnd, AProgramListingAChatgptPageOnPort9222IsNeverAttached) {
  // A developer's own browser, or a squatter, on 9222 before we start, on a ChatGPT page.
  const auto users_profile = dir_ / "users-browser";
  const auto squatter_page = page_url() + "squatter";
  ChildProcess users_browser(kChromium,
                             {"--headless", "--no-sandbox", "--no-first-run", "--disable-gpu",
                              "--disable-background-networking", "--user-data-dir=" + users_profile.string(),
                              "--remote-debugging-port=9222", squatter_page},
                             {}, (dir_ / "users-browser.log").string());
  ASSERT_TRUE(eventually([&] { return http_get(9222, "/json/list").find(squatter_page) != std::string::npos; }, 30s));

  auto app = launch_app();
  // Our window opens all the same, and only its page is attached.
  EXPECT_TRUE(eventually([&] { return our_page_attached(); }, 90s)) << log();
  EXPECT_TRUE(window_has_pipe_only());
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(count_of(log(), "attached to ChatGPT's page"), 1u) << log();
  EXPECT_EQ(log().find(squatter_page), std::string::npos) << log();
  EXPECT_EQ(log().find("held by another program"), std::string::npos) << log();
  quit(*app);
  EXPECT_TRUE(users_browser.running());
  EXPECT_TRUE(eventually([&] { return processes_of(profile()).empty(); }, 10s)) << processes_of(profile());
}

TEST_F(ChatWindowEndToEnd, AnotherUserCannotReachTheWindowsDevtools) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto app = launch_app();
  ASSERT_TRUE(eventually([&] { return our_page_attached(); }, 90s)) << log();
  const auto relay = test::devtools_relay_port(log());
  ASSERT_NE(relay, 0) << log();

  // No debug port to try: the window listens on no TCP port at all.
  EXPECT_EQ(listening_ports_of(profile()), "");
  EXPECT_EQ(status_as_nobody(9222, "/json/list"), "000");
  // The relay answers whoever comes without the sidecar's token with 401, and nothing more.
  const std::string upgrade = "-H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                              "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='";
  const std::string guessed = "-H 'Authorization: Bearer " + std::string(64, '0') + "'";
  struct Attempt {
    std::string path, headers;
  } attempts[] = {{"/json/list", ""},
                  {"/json/list", guessed},
                  {"/json", "-H 'Authorization: Basic bm9ib2R5Og=='"},
                  {"/json/version", ""},
                  {"/devtools/page/x", upgrade},
                  {"/devtools/page/x", upgrade + " " + guessed}};
  for (const auto& attempt : attempts) {
    EXPECT_EQ(status_as_nobody(relay, attempt.path, attempt.headers), "401") << attempt.path << " " << attempt.headers;
  }
  // The sidecar stayed attached throughout.
  EXPECT_EQ(log().find("no longer attached"), std::string::npos) << log();
  quit(*app);
}

TEST_F(StreamedAnswer, APromptLeavesCloakedAndItsStreamedEchoIsShownWithTheOriginals) {
  auto app = launch_app();
  const auto attached = [&] { return log().find("attached to ChatGPT's page " + page_url()) != std::string::npos; };
  ASSERT_TRUE(eventually(attached, 90s)) << log();

  go_ = true;
  ASSERT_TRUE(eventually([&] { return seen().result.has_value(); }, 30s)) << log();
  const auto seen_now = seen();
  ASSERT_EQ(seen_now.conversations.size(), 1u);
  const auto& body = seen_now.conversations.front();
  for (const char* original : {kName, kEmail, kPhone}) EXPECT_EQ(body.find(original), std::string::npos) << body;
  const auto sent = nlohmann::json::parse(body)["messages"][0]["content"]["parts"][0].get<std::string>();
  // Only the three values changed: the prompt with the substitutes read from between
  // the words around them in place of the originals is what went out.
  const auto between = [&](const std::string& before, const std::string& after) {
    const auto from = sent.find(before);
    const auto to = from == std::string::npos ? from : sent.find(after, from + before.size());
    return to == std::string::npos ? std::string() : sent.substr(from + before.size(), to - from - before.size());
  };
  const std::string substitutes[] = {between("\n\nDear ", ",\nthank"), between(" at ", " or on "),
                                     between(" or on ", ".\nBest")};
  std::string expected_sent = prompt();
  for (auto [original, substitute] : {std::pair{kName, substitutes[0]}, {kEmail, substitutes[1]}, {kPhone, substitutes[2]}}) {
    expected_sent.replace(expected_sent.find(original), std::string_view(original).size(), substitute);
    // Longer than the longest piece of the stream: no substitute reached the page in one event.
    EXPECT_GT(std::count_if(substitute.begin(), substitute.end(), [](char c) { return (c & 0xC0) != 0x80; }), 4)
        << substitute;
  }
  EXPECT_EQ(sent, expected_sent);

  EXPECT_EQ(seen_now.result_target, "/chat/result?finished_successfully&end_turn=true") << *seen_now.result;
  EXPECT_EQ(*seen_now.result, answer_to(prompt())) << "sent: " << sent << "\n" << log();
  EXPECT_EQ(log().find("passed unrestored"), std::string::npos) << log();
  quit(*app);
}

}  // namespace
}  // namespace nw
