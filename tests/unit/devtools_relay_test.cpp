// The DevTools relay and the pipe connection beneath it, against a fake browser at the
// other end of a real pipe: it reads NUL-ended commands as Chromium does, lists one
// ChatGPT page and one worker, opens flat sessions, answers each command in its
// session and follows every answer with an event of that session.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chatgpt/devtools_relay.hpp"
#include "child_process.hpp"
#include "platform/linux/devtools_pipe.hpp"

namespace nw::chatgpt {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using test::eventually;

// Sixty-four characters, so substr(0, 63) in the cases below is one character short and substr(1)
// drops the first one.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The scheme is matched without regard to case ("bearer" passes), but the token must match
// exactly. A prefix, a longer string, a same-length string that differs in its last character,
// another scheme and a bare token all fail.
TEST(BearerMatches, OnlyTheExactTokenAfterTheBearerScheme) {
  const std::string token = kToken;
  struct Case {
    std::string header;
    bool matches;
  } cases[] = {
      {"Bearer " + token, true},
      {"bearer " + token, true},
      {"Bearer " + token.substr(0, 63), false},
      {"Bearer " + token + "0", false},
      {"Bearer " + token.substr(0, 63) + "x", false},
      {"Basic " + token, false},
      {token, false},
      {"Bearer", false},
      {"", false},
  };
  // Streaming the header names the failing case when an expectation breaks.
  for (const auto& c : cases) EXPECT_EQ(bearer_matches(c.header, token), c.matches) << c.header;
  // An empty expected token matches nothing, whatever follows the scheme, so clearing the token
  // refuses every request.
  EXPECT_FALSE(bearer_matches("Bearer ", ""));
  EXPECT_FALSE(bearer_matches("Bearer x", ""));
}

TEST(RelayTargetList, ListsPagesOnlyWithTheirSocketOnTheRelay) {
  const auto list = json::parse(relay_target_list({{"P1", "page", "Chat", "https://chatgpt.com/"},
                                                   {"W1", "service_worker", "", "https://chatgpt.com/sw.js"},
                                                   {"B1", "browser_ui", "", "chrome://omnibox-popup.top-chrome/"}},
                                                  "127.0.0.1", 40123));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "P1");
  EXPECT_EQ(list[0]["url"], "https://chatgpt.com/");
  EXPECT_EQ(list[0]["webSocketDebuggerUrl"], "ws://127.0.0.1:40123/devtools/page/P1");
}

// True only when a target is a page and its url falls under the prefix. A worker under the prefix
// does not count, nor does a page elsewhere, and an empty list is false. The chat case mixes one
// non-matching worker with one matching page and passes.
TEST(ListsChatgptTarget, APageUnderThePrefix) {
  const std::vector<DevtoolsTarget> signing_in{{"P1", "page", "", "https://auth.openai.com/log-in"}};
  const std::vector<DevtoolsTarget> worker{{"W1", "service_worker", "", "https://chatgpt.com/sw.js"}};
  const std::vector<DevtoolsTarget> chat{{"W1", "service_worker", "", "https://auth.openai.com/"},
                                         {"P1", "page", "", "https://chatgpt.com/c/1"}};
  EXPECT_FALSE(lists_chatgpt_target({}, "https://chatgpt.com/"));
  EXPECT_FALSE(lists_chatgpt_target(signing_in, "https://chatgpt.com/"));
  EXPECT_FALSE(lists_chatgpt_target(worker, "https://chatgpt.com/"));
  EXPECT_TRUE(lists_chatgpt_target(chat, "https://chatgpt.com/"));
}

// The browser's side of the pipe, on a thread of its own.
class FakeBrowser {
 public:
  // Members are built in declaration order and thread_ is declared last, so the fds and mutex
  // already exist when serve() starts on the new thread.
  FakeBrowser(platform::OwnedFd reads, platform::OwnedFd writes)
      : reads_(std::move(reads)), writes_(std::move(writes)), thread_([this] { serve(); }) {}
  // hang_up must come first: it makes serve's blocked read return, without which join would wait
  // forever.
  ~FakeBrowser() {
    hang_up();
    thread_.join();
  }
  // Closes the browser's ends, as a browser that quits does.
  void hang_up() {
    // The lock keeps a concurrent send from writing to writes_ while it is being reset.
    std::lock_guard lock(mutex_);
    // Resetting writes_ closes the end the relay reads from, and later sends become no-ops through
    // the null check in write_raw_locked. The shutdown then ends serve's blocked read, while
    // reads_ itself stays open until destruction.
    writes_.reset();
    ::shutdown(reads_.get(), SHUT_RDWR);
  }
  // Returns a copy taken under the lock, so a test can inspect it while serve keeps appending on
  // its own thread.
  std::vector<json> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  // Sends one framed message, terminated by NUL like every message the fake writes.
  void send(const json& message) {
    std::lock_guard lock(mutex_);
    write_locked(message);
  }
  // Adds no terminator: callers append '\0' themselves, which lets tests split one message across
  // writes or send malformed frames.
  void send_raw(const std::string& bytes) {
    std::lock_guard lock(mutex_);
    write_raw_locked(bytes);
  }

 private:
  // The trailing NUL is the only frame boundary the relay sees; without it the message would merge
  // with the next one.
  void write_locked(const json& message) {
    auto text = message.dump();
    text.push_back('\0');
    write_raw_locked(text);
  }
  // A pipe write may take only part of the text, so this loops until all of it is written. It
  // stops silently on error, or when hang_up has already closed writes_.
  void write_raw_locked(const std::string& text) {
    if (!writes_) return;
    std::size_t at = 0;
    while (at < text.size()) {
      const auto n = ::write(writes_.get(), text.data() + at, text.size() - at);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // Bytes are gathered until a NUL and then parsed as one command. A command may span several
  // reads, and one read may hold several commands. A read of zero or less, after hang_up or when
  // the relay closes its end, ends the thread.
  void serve() {
    std::string partial;
    char chunk[4096];
    for (;;) {
      const auto n = ::read(reads_.get(), chunk, sizeof chunk);
      if (n <= 0) return;
      for (ssize_t i = 0; i < n; ++i) {
        if (chunk[i] != '\0') {
          partial += chunk[i];
          continue;
        }
        answer(json::parse(partial));
        partial.clear();
      }
    }
  }

  // Records every command, then answers in one of four ways. Commands carrying a sessionId are
  // echoed with their method and session and followed by a console event in the same session.
  // Discovery answers and then announces P1 and W1. Attach succeeds only for P1 with flatten.
  // Anything else gets an empty result.
  void answer(const json& command) {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
    // The default keeps a command without a method in the final catch-all branch. at() throws if
    // the id is missing, so every command the relay sends must carry one.
    const auto method = command.value("method", std::string());
    const auto id = command.at("id");
    if (command.contains("sessionId")) {
      const auto session = command["sessionId"].get<std::string>();
      // The echo lets tests check both which session a command reached and that the reply is
      // routed back to the right client.
      write_locked({{"id", id}, {"result", {{"echo", method}, {"session", session}}}, {"sessionId", session}});
      // The event always follows the reply, which is why tests read the reply and then the event.
      write_locked({{"method", "Runtime.consoleAPICalled"}, {"params", {{"for", session}}}, {"sessionId", session}});
    } else if (method == "Target.setDiscoverTargets") {
      // These two targetCreated events are what SetUp waits for when it expects two targets.
      write_locked({{"id", id}, {"result", json::object()}});
      for (const auto& [target, type, url] : {std::tuple{"P1", "page", "https://chatgpt.com/"},
                                             std::tuple{"W1", "service_worker", "https://chatgpt.com/sw.js"}}) {
        write_locked({{"method", "Target.targetCreated"},
                      {"params", {{"targetInfo", {{"targetId", target}, {"type", type}, {"title", "t"}, {"url", url}}}}}});
      }
    } else if (method == "Target.attachToTarget") {
      // A non-page target, or an attach without flatten, is refused, so a relay that forgets
      // flatten cannot get a session.
      if (command["params"].value("targetId", "") != "P1" || !command["params"].value("flatten", false)) {
        write_locked({{"id", id}, {"error", {{"code", -32602}, {"message", "No target with given id found"}}}});
        return;
      }
      // Sessions are numbered by attach order: the first attach gets S1, the second S2.
      write_locked({{"id", id}, {"result", {{"sessionId", "S" + std::to_string(++sessions_)}}}});
    } else {
      write_locked({{"id", id}, {"result", json::object()}});
    }
  }

  // Guards commands_, sessions_ and writes_, which both the serve thread and the test thread use.
  // It is mutable so that commands() can stay const.
  mutable std::mutex mutex_;
  platform::OwnedFd reads_;
  platform::OwnedFd writes_;
  std::vector<json> commands_;
  int sessions_ = 0;
  // Declared last so that it is started after, and destroyed before, everything serve() touches.
  std::thread thread_;
};

// The fake browser sits on a real pipe, and the relay's io_context runs on runner_. Test clients
// use blocking calls on client_io_ from the test thread, which is never run.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token is set before the relay starts, so the very first request is checked against it.
    access_->set_token(kToken);
    auto pipe = platform::make_devtools_pipe();
    ASSERT_TRUE(pipe.ok()) << pipe.error();
    // The fake is serving before adopt, so the browser's discovery command is answered as soon as
    // it is written.
    fake_ = std::make_unique<FakeBrowser>(std::move(pipe.value().browser_reads), std::move(pipe.value().browser_writes));
    browser_ = DevtoolsBrowser::create(io_.get_executor());
    // release gives up the OwnedFd wrappers' hold, so the pipe struct leaving scope does not close
    // the fds handed to adopt.
    browser_->adopt(pipe.value().ours.to_browser.release(), pipe.value().ours.from_browser.release());
    auto relay = DevtoolsRelay::start(browser_, {.access = access_});
    ASSERT_TRUE(relay.ok()) << relay.error();
    relay_ = relay.value();
    // work_ keeps io_.run() from returning while nothing is pending.
    runner_ = std::thread([this] { io_.run(); });
    // Every test starts with P1 and W1 already known.
    ASSERT_TRUE(eventually([&] { return browser_->targets().size() == 2; }, 10s));
  }
  // Each step checks for null because an ASSERT in SetUp may have stopped it early. The relay and
  // browser close first, and then the work guard is dropped. Destroying the fake hangs up and
  // joins its thread before io_ is stopped and runner_ joined.
  void TearDown() override {
    if (relay_) relay_->stop();
    if (browser_) browser_->close();
    work_.reset();
    fake_.reset();
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  // A blocking loopback connect to the relay's port, opened anew for each request or WebSocket.
  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect({asio::ip::make_address("127.0.0.1"), relay_->port()});
    // A guard against a hang, not a measurement: a broken relay fails the test instead.
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  }
  // One HTTP/1.1 request per connection. The Host carries no port, which the relay accepts (see
  // the host list further down). A nullopt authorization sends no header at all.
  http::response<http::string_body> get(const std::string& target, std::optional<std::string> authorization) {
    auto socket = connect();
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, "127.0.0.1");
    if (authorization) request.set(http::field::authorization, *authorization);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return response;
  }
  // A WebSocket on `path`; throws when the relay refuses the upgrade.
  std::unique_ptr<websocket::stream<tcp::socket>> open(const std::string& path, std::optional<std::string> authorization) {
    // The decorator adds the header to the upgrade request. The handshake throws system_error when
    // the relay answers with anything but a switch.
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect());
    ws->set_option(websocket::stream_base::decorator([authorization](websocket::request_type& request) {
      if (authorization) request.set(http::field::authorization, *authorization);
    }));
    ws->handshake("127.0.0.1", path);
    return ws;
  }
  static json read_message(websocket::stream<tcp::socket>& ws) {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // Filters what the fake recorded; commands without a method match only the empty string.
  std::vector<json> commands_with(const std::string& method) const {
    std::vector<json> found;
    for (const auto& command : fake_->commands()) {
      if (command.value("method", "") == method) found.push_back(command);
    }
    return found;
  }

  // The exact header the relay accepts while the token is kToken.
  const std::string bearer_ = std::string("Bearer ") + kToken;
  // Shared with the relay, so set_token in a test takes effect on requests and sessions already
  // running.
  std::shared_ptr<net::ServiceAccess> access_ = std::make_shared<net::ServiceAccess>();
  asio::io_context io_;
  // Declared after io_ because it is built from it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  asio::io_context client_io_;
  std::unique_ptr<FakeBrowser> fake_;
  std::shared_ptr<DevtoolsBrowser> browser_;
  std::shared_ptr<DevtoolsRelay> relay_;
  std::thread runner_;
};

// Four headers: none, the wrong token, the right token one character short, and the right token
// under Basic. Each must be refused on both HTTP paths and on the WebSocket upgrade.
TEST_F(Relay, RefusesEveryRequestWithoutTheCurrentToken) {
  for (const std::optional<std::string>& header :
       {std::optional<std::string>(), std::optional<std::string>("Bearer wrong"),
        std::optional<std::string>(std::string("Bearer ") + std::string(kToken).substr(1)),
        std::optional<std::string>(std::string("Basic ") + kToken)}) {
    EXPECT_EQ(get("/json/list", header).result(), http::status::unauthorized) << header.value_or("(none)");
    EXPECT_EQ(get("/json/version", header).result(), http::status::unauthorized);
    // A refused upgrade surfaces as system_error from the handshake.
    EXPECT_THROW(open("/devtools/page/P1", header), boost::system::system_error);
  }
  // A new sidecar's token replaces the old one at once.
  access_->set_token("fedcba");
  // The old token stops working as soon as the new one is set.
  EXPECT_EQ(get("/json/list", bearer_).result(), http::status::unauthorized);
  EXPECT_EQ(get("/json/list", "Bearer fedcba").result(), http::status::ok);
  access_->set_token("");
  EXPECT_EQ(get("/json/list", "Bearer ").result(), http::status::unauthorized);
  // Nothing reached the browser but the relay's own discovery.
  EXPECT_TRUE(commands_with("Target.attachToTarget").empty());
}

// What a web page can make a browser send, even to 127.0.0.1 under a rebound name of
// its own, and even were the token known: refused before anything is looked up.
TEST_F(Relay, RefusesWhatAWebPageCouldSendEvenWithTheToken) {
  // Used to build Host values that differ from the accepted one only in name or digits.
  const auto port = std::to_string(relay_->port());
  struct Case {
    std::string header;
    std::string value;
  } cases[] = {
      {"Origin", "https://example.com"},
      {"Origin", "null"},
      {"Sec-Fetch-Site", "cross-site"},
      {"Sec-Fetch-Mode", "cors"},
      {"Host", "rebound.example.com:" + port},
      {"Host", "127.0.0.1.example.com"},
      {"Host", "127.0.0.1:1" + port},
      {"Host", ""},
  };
  // Each case adds one header to an otherwise valid request with the right token. The answer must
  // be 403, not 401, and the body must carry none of the target data.
  for (const auto& c : cases) {
    auto socket = connect();
    http::request<http::empty_body> request{http::verb::get, "/json/list", 11};
    request.set(http::field::host, "127.0.0.1:" + port);
    request.set(http::field::authorization, bearer_);
    request.set(c.header, c.value);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result(), http::status::forbidden) << c.header << ": " << c.value;
    EXPECT_EQ(response.body().find("chatgpt"), std::string::npos);
  }
  // A page's WebSocket always names its origin.
  auto ws = std::make_unique<websocket::stream<tcp::socket>>(connect());
  ws->set_option(websocket::stream_base::decorator([this](websocket::request_type& request) {
    request.set(http::field::authorization, bearer_);
    request.set(http::field::origin, "https://example.com");
  }));
  EXPECT_THROW(ws->handshake("127.0.0.1:" + port, "/devtools/page/P1"), boost::system::system_error);
  EXPECT_TRUE(commands_with("Target.attachToTarget").empty());
  // Our own client's names pass.
  for (const auto& host : {"127.0.0.1:" + port, std::string("localhost:") + port, std::string("127.0.0.1")}) {
    auto socket = connect();
    http::request<http::empty_body> request{http::verb::get, "/json/list", 11};
    request.set(http::field::host, host);
    request.set(http::field::authorization, bearer_);
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    EXPECT_EQ(response.result(), http::status::ok) << host;
  }
}

TEST_F(Relay, ASessionEndsWhenItsSidecarsTokenIsReplaced) {
  auto client = open("/devtools/page/P1", bearer_);
  ASSERT_TRUE(eventually([&] { return commands_with("Target.attachToTarget").size() == 1; }, 10s));
  // No sessionId is sent: the relay adds S1, as the fake's echo shows, and strips it from what
  // comes back.
  client->write(asio::buffer(json{{"id", 1}, {"method", "Runtime.enable"}}.dump()));
  EXPECT_EQ(read_message(*client)["id"], 1);
  EXPECT_EQ(read_message(*client)["method"], "Runtime.consoleAPICalled");

  // A respawned sidecar: the old one's session hears nothing more of the page.
  access_->set_token("the-new-sidecars-token");
  // An event for S1 sent after the token changed must not reach the client; the connection is
  // closed instead.
  fake_->send(json{{"method", "Runtime.bindingCalled"}, {"params", {{"payload", "secret"}}}, {"sessionId", "S1"}});
  beast::flat_buffer buffer;
  boost::system::error_code error;
  client->read(buffer, error);
  // The client may see a clean close, an EOF or a reset, depending on how the teardown races the
  // read.
  EXPECT_TRUE(error == websocket::error::closed || error == asio::error::eof || error == asio::error::connection_reset)
      << error.message() << " " << beast::buffers_to_string(buffer.data());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()).find("secret"), std::string::npos);
  // The relay also detaches S1 in the browser, so the page stops sending that session's events.
  ASSERT_TRUE(eventually([&] { return commands_with("Target.detachFromTarget").size() == 1; }, 10s));
}

TEST(DevtoolsRelayLimits, ConnectionsStillBeingReadAreBounded) {
  auto pipe = platform::make_devtools_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  FakeBrowser fake(std::move(pipe.value().browser_reads), std::move(pipe.value().browser_writes));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto browser = DevtoolsBrowser::create(io.get_executor());
  browser->adopt(pipe.value().ours.to_browser.release(), pipe.value().ours.from_browser.release());
  auto access = std::make_shared<net::ServiceAccess>();
  access->set_token(kToken);
  // Long enough that no idle connection is timed out during the test.
  auto relay = DevtoolsRelay::start(browser, {.access = access, .max_waiting = 2, .request_limit = std::chrono::minutes(5)});
  ASSERT_TRUE(relay.ok()) << relay.error();
  std::thread runner([&] { io.run(); });
  asio::io_context client_io;
  const auto connect = [&] {
    tcp::socket socket(client_io);
    socket.connect({asio::ip::make_address("127.0.0.1"), relay.value()->port()});
    timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return socket;
  };
  const auto list = [&](tcp::socket& socket) {
    http::request<http::empty_body> request{http::verb::get, "/json/list", 11};
    request.set(http::field::host, "127.0.0.1");
    request.set(http::field::authorization, std::string("Bearer ") + kToken);
    boost::system::error_code error;
    http::write(socket, request, error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, error);
    // Any error yields unknown, so a closed connection fails the expectation instead of throwing.
    return error ? http::status::unknown : response.result();
  };

  // Connections that never send their request are closed, oldest first, to make room:
  // however many are held open, a request that comes whole is answered.
  auto idle = std::vector<tcp::socket>();
  // Six connections that never send anything; as each one beyond two arrives, the oldest is
  // closed.
  for (int i = 0; i < 6; ++i) idle.push_back(connect());
  auto ours = connect();
  // The seventh connection sends its request at once and must be answered despite the idle ones.
  EXPECT_EQ(list(ours), http::status::ok);
  // The relay holds two; the four oldest were closed as the newer ones came.
  for (std::size_t i = 0; i < 4; ++i) {
    char byte;
    boost::system::error_code error;
    // A closed connection reads EOF or a reset; one still held would block until the 10 s timeout
    // and fail.
    idle[i].read_some(asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error == asio::error::eof || error == asio::error::connection_reset) << i << ": " << error.message();
  }

  // Same order as the fixture's TearDown: relay and browser first, then the work guard, then the
  // io_context.
  relay.value()->stop();
  browser->close();
  work.reset();
  io.stop();
  runner.join();
}

TEST_F(Relay, ListsTheWindowsPagesWithSocketsOnTheRelay) {
  const auto response = get("/json/list", bearer_);
  ASSERT_EQ(response.result(), http::status::ok);
  const auto list = json::parse(response.body());
  // W1 is a worker, so only P1 is listed, with its socket on the relay rather than the browser.
  ASSERT_EQ(list.size(), 1u) << list;
  EXPECT_EQ(list[0]["url"], "https://chatgpt.com/");
  EXPECT_EQ(list[0]["webSocketDebuggerUrl"], "ws://127.0.0.1:" + std::to_string(relay_->port()) + "/devtools/page/P1");
  // Only the list is served; /json/version is 404 even with the token.
  EXPECT_EQ(get("/json/version", bearer_).result(), http::status::not_found);
  EXPECT_THROW(open("/devtools/page/W1", bearer_), boost::system::system_error);  // not a page
  EXPECT_THROW(open("/devtools/browser/x", bearer_), boost::system::system_error);
}

TEST_F(Relay, EachClientGetsItsOwnIdsAndItsOwnSessionsEvents) {
  // The test expects first to hold S1 and second S2, i.e. attachments happen in the order the
  // clients opened.
  auto first = open("/devtools/page/P1", bearer_);
  auto second = open("/devtools/page/P1", bearer_);
  ASSERT_TRUE(eventually([&] { return commands_with("Target.attachToTarget").size() == 2; }, 10s));
  // Every attach must ask for flat sessions, or the fake refuses it.
  for (const auto& attach : commands_with("Target.attachToTarget")) EXPECT_TRUE(attach["params"]["flatten"]);

  // Both use id 7; a client cannot reach another client's session.
  first->write(asio::buffer(json{{"id", 6}, {"method", "Runtime.evaluate"}, {"sessionId", "S2"}}.dump()));
  EXPECT_EQ(read_message(*first)["error"]["code"], -32001);
  first->write(asio::buffer(json{{"id", 7}, {"method", "Runtime.enable"}}.dump()));
  second->write(asio::buffer(json{{"id", 7}, {"method", "Page.enable"}, {"params", {{"a", 1}}}}.dump()));
  const auto first_reply = read_message(*first);
  const auto first_event = read_message(*first);
  const auto second_reply = read_message(*second);
  const auto second_event = read_message(*second);

  // Replies reach the client without a sessionId, since the client's own page session is implied.
  EXPECT_EQ(first_reply, (json{{"id", 7}, {"result", {{"echo", "Runtime.enable"}, {"session", "S1"}}}}));
  EXPECT_EQ(second_reply, (json{{"id", 7}, {"result", {{"echo", "Page.enable"}, {"session", "S2"}}}}));
  EXPECT_EQ(first_event, (json{{"method", "Runtime.consoleAPICalled"}, {"params", {{"for", "S1"}}}}));
  EXPECT_EQ(second_event, (json{{"method", "Runtime.consoleAPICalled"}, {"params", {{"for", "S2"}}}}));

  EXPECT_TRUE(commands_with("Runtime.evaluate").empty());
  const auto enable = commands_with("Runtime.enable");
  const auto page_enable = commands_with("Page.enable");
  ASSERT_EQ(enable.size(), 1u);
  ASSERT_EQ(page_enable.size(), 1u);
  EXPECT_EQ(enable[0]["sessionId"], "S1");
  EXPECT_EQ(page_enable[0]["sessionId"], "S2");
  // Params pass through unchanged.
  EXPECT_EQ(page_enable[0]["params"], (json{{"a", 1}}));
  EXPECT_NE(enable[0]["id"], page_enable[0]["id"]);
}

// A worker the page's client auto-attached (flat) is reached by its own sessionId, as
// on a browser's own socket: a worker that waits for its debugger must be told to run.
TEST_F(Relay, WorkersAttachedThroughAClientsSessionAreItsAlone) {
  auto first = open("/devtools/page/P1", bearer_);
  auto second = open("/devtools/page/P1", bearer_);
  ASSERT_TRUE(eventually([&] { return commands_with("Target.attachToTarget").size() == 2; }, 10s));

  // Arrives in first's session S1 and announces a worker session W-S that waits for its debugger.
  const json attached{{"method", "Target.attachedToTarget"},
                      {"params", {{"sessionId", "W-S"}, {"waitingForDebugger", true},
                                  {"targetInfo", {{"targetId", "W1"}, {"type", "service_worker"}}}}},
                      {"sessionId", "S1"}};
  fake_->send(attached);
  // The outer S1 is removed, as with every message of the client's own page session; the inner W-S
  // is kept.
  auto seen = attached;
  seen.erase("sessionId");
  EXPECT_EQ(read_message(*first), seen);

  // The worker's events reach the first client with the worker's sessionId, the
  // second client not at all.
  fake_->send(json{{"method", "Fetch.requestPaused"}, {"params", {{"requestId", "r1"}}}, {"sessionId", "W-S"}});
  EXPECT_EQ(read_message(*first),
            (json{{"method", "Fetch.requestPaused"}, {"params", {{"requestId", "r1"}}}, {"sessionId", "W-S"}}));

  // Forwarded with W-S, and the reply and event come back still marked W-S.
  first->write(asio::buffer(json{{"id", 3}, {"method", "Runtime.runIfWaitingForDebugger"}, {"sessionId", "W-S"}}.dump()));
  EXPECT_EQ(read_message(*first),
            (json{{"id", 3}, {"result", {{"echo", "Runtime.runIfWaitingForDebugger"}, {"session", "W-S"}}}, {"sessionId", "W-S"}}));
  EXPECT_EQ(read_message(*first), (json{{"method", "Runtime.consoleAPICalled"}, {"params", {{"for", "W-S"}}}, {"sessionId", "W-S"}}));
  const auto run = commands_with("Runtime.runIfWaitingForDebugger");
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(run[0]["sessionId"], "W-S");

  // W-S was announced in S1 only, so second cannot use it.
  second->write(asio::buffer(json{{"id", 4}, {"method", "Runtime.evaluate"}, {"sessionId", "W-S"}}.dump()));
  EXPECT_EQ(read_message(*second)["error"]["code"], -32001);
  EXPECT_TRUE(commands_with("Runtime.evaluate").empty());

  // Once the worker is detached its session is no one's.
  fake_->send(json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", "W-S"}}}, {"sessionId", "S1"}});
  EXPECT_EQ(read_message(*first)["method"], "Target.detachedFromTarget");
  first->write(asio::buffer(json{{"id", 5}, {"method", "Runtime.evaluate"}, {"sessionId", "W-S"}}.dump()));
  EXPECT_EQ(read_message(*first)["error"]["code"], -32001);
  EXPECT_TRUE(commands_with("Runtime.evaluate").empty());
}

TEST_F(Relay, AClosedClientsSessionIsDetached) {
  auto client = open("/devtools/page/P1", bearer_);
  ASSERT_TRUE(eventually([&] { return commands_with("Target.attachToTarget").size() == 1; }, 10s));
  // A clean close must make the relay detach that client's session, S1 here.
  client->close(websocket::close_code::normal);
  ASSERT_TRUE(eventually([&] { return commands_with("Target.detachFromTarget").size() == 1; }, 10s));
  EXPECT_EQ(commands_with("Target.detachFromTarget")[0]["params"]["sessionId"], "S1");
}

TEST_F(Relay, ABrowserThatQuitsEndsTheViewAndClosesItsClients) {
  auto client = open("/devtools/page/P1", bearer_);
  ASSERT_TRUE(eventually([&] { return commands_with("Target.attachToTarget").size() == 1; }, 10s));
  EXPECT_TRUE(browser_->connected());
  // Closes both of the fake's ends as if the browser had exited.
  fake_->hang_up();
  ASSERT_TRUE(eventually([&] { return !browser_->connected(); }, 10s));
  // The target list is cleared along with the connection, so the relay then lists an empty array.
  EXPECT_TRUE(browser_->targets().empty());
  beast::flat_buffer buffer;
  boost::system::error_code error;
  client->read(buffer, error);
  // The client is closed with a WebSocket close, not just a dropped socket.
  EXPECT_EQ(error, websocket::error::closed);
  EXPECT_EQ(json::parse(get("/json/list", bearer_).body()), json::array());
}

// Fields of the wrong type, broken text and stray NULs are dropped; the reading goes on.
TEST_F(Relay, MalformedMessagesFromTheBrowserAreDropped) {
  auto client = open("/devtools/page/P1", bearer_);
  ASSERT_TRUE(eventually([&] { return commands_with("Target.attachToTarget").size() == 1; }, 10s));
  // Wrong field types, text that is not well formed, a truncated object and an empty frame. The
  // empty string plus the NUL added below gives two NULs in a row.
  const std::string bad[] = {
      json{{"method", 5}, {"params", json::object()}}.dump(),
      json{{"method", "Target.targetCreated"}, {"params", {{"targetInfo", {{"targetId", 7}, {"type", "page"}}}}}}.dump(),
      json{{"method", "Target.targetCreated"}, {"params", {{"targetInfo", {{"targetId", "P9"}, {"url", 1}}}}}}.dump(),
      json{{"method", "Target.targetDestroyed"}, {"params", {{"targetId", json::array()}}}}.dump(),
      json{{"method", "Target.detachedFromTarget"}, {"params", {{"sessionId", false}}}}.dump(),
      json{{"method", "Runtime.bindingCalled"}, {"params", {{"sessionId", 3}}}, {"sessionId", "S1"}}.dump(),
      json{{"method", 1}, {"sessionId", "S1"}}.dump(),
      "{\"method\":\"Runtime.bindingCalled\",\"params\":{\"x\":\"\xff\xfe\"},\"sessionId\":\"S1\"}",
      "{\"id\":",
      "",
  };
  // Each bad frame is sent with its own NUL, so they reach the relay as separate messages.
  for (const auto& message : bad) fake_->send_raw(message + '\0');
  // A good event after all the bad ones shows the reader did not stop or lose its place.
  fake_->send(json{{"method", "Runtime.bindingCalled"}, {"params", {{"ok", true}}}, {"sessionId", "S1"}});
  // Odd but well-formed events of the session may pass on; the last one must arrive.
  const auto is_last = [](const json& message) { return message.contains("params") && message["params"].contains("ok"); };
  json event;
  // At most four reads; a missing last event would hit the receive timeout instead of looping.
  for (int i = 0; i < 4 && !is_last(event); ++i) event = read_message(*client);
  EXPECT_EQ(event, (json{{"method", "Runtime.bindingCalled"}, {"params", {{"ok", true}}}}));
  EXPECT_TRUE(browser_->connected());
  std::vector<std::string> ids;
  for (const auto& target : browser_->targets()) ids.push_back(target.id);
  // P9 is kept although its url is a number, while the target with a numeric id is not. The order
  // is by id: P9 arrived after W1.
  EXPECT_EQ(ids, (std::vector<std::string>{"P1", "P9", "W1"}));
}

TEST(DevtoolsBrowser, AnOverlongMessageIsSkippedWholeAndTheNextOneTaken) {
  auto pipe = platform::make_devtools_pipe();
  ASSERT_TRUE(pipe.ok()) << pipe.error();
  FakeBrowser fake(std::move(pipe.value().browser_reads), std::move(pipe.value().browser_writes));
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  // max_message 300 is far below the 400 x's in the long url, so that message is over the limit.
  auto browser = DevtoolsBrowser::create(io.get_executor(), {.max_message = 300});
  browser->adopt(pipe.value().ours.to_browser.release(), pipe.value().ours.from_browser.release());
  std::thread runner([&] { io.run(); });
  // The fake's discovery answer supplies P1 and W1 first.
  ASSERT_TRUE(eventually([&] { return browser->targets().size() == 2; }, 10s));

  const auto created = [](const std::string& id, const std::string& url) {
    return json{{"method", "Target.targetCreated"},
                {"params", {{"targetInfo", {{"targetId", id}, {"type", "page"}, {"title", ""}, {"url", url}}}}}};
  };
  // Over the limit in pieces: none of it may be taken, nor spoil what follows.
  const auto long_one = created("P-long", "https://chatgpt.com/" + std::string(400, 'x')).dump();
  // The long message arrives in pieces: 100 bytes here, then the rest followed by its NUL and the
  // first 20 bytes of P2.
  fake.send_raw(long_one.substr(0, 100));
  fake.send_raw(long_one.substr(100) + '\0' + created("P2", "https://chatgpt.com/c").dump().substr(0, 20));
  // The reader must drop the long message whole at its NUL and start P2 cleanly from the bytes
  // after it.
  fake.send_raw(created("P2", "https://chatgpt.com/c").dump().substr(20) + '\0');
  // Three targets: P1, W1 and P2, with P-long absent.
  ASSERT_TRUE(eventually([&] { return browser->targets().size() == 3; }, 10s));
  std::vector<std::string> ids;
  for (const auto& target : browser->targets()) ids.push_back(target.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"P1", "P2", "W1"}));

  // Destroying P1 shows that reading continues normally after the skipped message.
  fake.send(json{{"method", "Target.targetDestroyed"}, {"params", {{"targetId", "P1"}}}});
  EXPECT_TRUE(eventually([&] { return browser->targets().size() == 2; }, 10s));
  browser->close();
  work.reset();
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace nw::chatgpt
