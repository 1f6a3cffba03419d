// The ChatGPT stand-in's knobs and its DevTools WebSocket, which later tests of the
// supervision rely on.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chatgpt/probes.hpp"
#include "child_process.hpp"
#include "net/runtime.hpp"
#include "temp_dir.hpp"
#include "test_http_server.hpp"

namespace nw::chatgpt {
namespace {

using namespace std::chrono_literals;

const std::string kStandIn = std::string(CHATGPT_STANDIN_BUNDLE) + "/Contents/MacOS/ChatGPT";

class StandInTest : public ::testing::Test {
 protected:
  // The debug-port flag always comes first and the knobs follow it; for example, {"--no-page"} on
  // port 40000 becomes {"--remote-debugging-port=40000", "--no-page"}.
  std::unique_ptr<test::ChildProcess> start(std::vector<std::string> knobs) {
    knobs.insert(knobs.begin(), "--remote-debugging-port=" + std::to_string(port_));
    return std::make_unique<test::ChildProcess>(kStandIn, knobs);
  }
  // A fresh Probes is built on each call, always pointed at the fixture's port.
  Probes probes() const {
    ProbeConfig config;
    config.cdp_port = port_;
    config.page_prefix = "app://";  // the stand-in's page, as ChatGPT's on macOS
    return Probes(config);
  }
  // Blocks the test thread until the probe's coroutine finishes on runtime_.
  bool ask(boost::asio::awaitable<bool> probe) { return runtime_.block_on(std::move(probe)); }

  // port_ is declared before runtime_ and picked once per test; both start and probes read it.
  const std::uint16_t port_ = test::unused_port();
  net::Runtime runtime_{1, 1};
};

TEST_F(StandInTest, ListsItsPageAndAnswersRuntimeEvaluateOnTheWebSocket) {
  auto chatgpt = start({});
  ASSERT_TRUE(test::eventually([&] { return ask(probes().chatgpt_cdp_ready()); }, 5s));
  EXPECT_TRUE(ask(probes().cdp_port_open(port_)));

  namespace beast = boost::beast;
  boost::asio::io_context io;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(io);
  // A bare synchronous socket and handshake, with the Host header set to the address and port,
  // reaches the page's DevTools endpoint.
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/devtools/page/page-1");
  ws.write(boost::asio::buffer(
      std::string(R"({"id":7,"method":"Runtime.evaluate","params":{"expression":"1+1"}})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  auto answer = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  EXPECT_EQ(answer["id"], 7);
  // The reply must echo id 7 and carry a nested "result", the form Runtime.evaluate answers take.
  EXPECT_TRUE(answer["result"].contains("result"));
}

TEST_F(StandInTest, WithoutAPageTheDebugPortLooksHeldByAnother) {
  auto chatgpt = start({"--no-page"});
  // The port accepts connections while no page is listed, and that combination is what
  // port_held_by_other reports as true.
  ASSERT_TRUE(test::eventually([&] { return ask(probes().cdp_port_open(port_)); }, 5s));
  EXPECT_FALSE(ask(probes().chatgpt_cdp_ready()));
  EXPECT_TRUE(ask(probes().port_held_by_other()));
}

TEST_F(StandInTest, LateKnobsDelayThePortAndThePage) {
  auto chatgpt = start({"--port-delay-ms=300", "--page-delay-ms=600"});
  EXPECT_FALSE(ask(probes().listening(port_)));
  ASSERT_TRUE(test::eventually([&] { return ask(probes().listening(port_)); }, 5s));
  // Right after the port opens, the page is still 300 ms away, so readiness must still be false.
  EXPECT_FALSE(ask(probes().chatgpt_cdp_ready()));
  EXPECT_TRUE(test::eventually([&] { return ask(probes().chatgpt_cdp_ready()); }, 5s));
}

// A debugger on the page's WebSocket, as the sidecar is one: commands out, messages in,
// each message awaited for a limited time.
class Debugger {
 public:
  // Connection and handshake are synchronous. text(true) sends every frame as text.
  explicit Debugger(std::uint16_t port) : ws_(io_) {
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/devtools/page/page-1");
    ws_.text(true);
  }
  // Sends a command and returns its answer and the events that came with it, up to `events`.
  std::vector<nlohmann::json> command(const std::string& method, nlohmann::json params, std::size_t events = 0) {
    // Ids count up from 1 per Debugger. Messages are collected in arrival order without matching
    // ids. Reading stops at events + 1 messages or at the first read that times out or fails, so a
    // shorter vector means fewer messages came; with events = 2, at most 3 are returned.
    next_id_ += 1;
    ws_.write(boost::asio::buffer(nlohmann::json{{"id", next_id_}, {"method", method}, {"params", params}}.dump()));
    std::vector<nlohmann::json> received;
    while (received.size() < events + 1) {
      auto message = read();
      if (!message) break;
      received.push_back(*message);
    }
    return received;
  }
  // Returns the id of the most recent command, which attach compares with the first message of an
  // answer.
  int last_id() const { return next_id_; }
  // The next message, or nothing within the limit.
  std::optional<nlohmann::json> read(std::chrono::milliseconds limit = 5s) {
    boost::beast::flat_buffer buffer;
    bool done = false;
    boost::system::error_code error;
    ws_.async_read(buffer, [&](boost::system::error_code ec, std::size_t) {
      error = ec;
      done = true;
    });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      // The handler captures locals by reference. Cancelling completes the pending read with an
      // error, and the full run lets that handler finish before those locals go out of scope.
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    // A closed connection or any other read error yields nullopt, just like a timeout.
    if (error) return std::nullopt;
    // A text frame that is not JSON makes parse throw.
    return nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  int next_id_ = 0;
};

constexpr const char* kBinding = "__nwbstandintest";
constexpr const char* kDeliver = "__nwdstandintest";
constexpr const char* kToken = "0123456789abcdef01234567";
// The address in this prompt is the original that cloak_reply's item and pair replace with its
// twin.
const std::string kPrompt = "Mail alice.smith@example.com today";

// What a privacy script names: its binding, its delivery function and its token.
std::string page_script() {
  // The function body is empty; only the arguments carry the names, in the order binding, delivery
  // function, token, then 1 and {}. The tests show the page answering through that binding.
  return std::string("(function install(){})(\"") + kBinding + "\", \"" + kDeliver + "\", \"" + kToken + "\", 1, {});";
}
// The names are JSON-quoted, so they arrive as escaped string literals. Optional chaining makes a
// call to an undefined function do nothing instead of throwing; for example, ("f", "t", m) becomes
// globalThis["f"]?.("t", m).
std::string delivery(const std::string& deliver, const std::string& token, const nlohmann::json& message) {
  return "globalThis[" + nlohmann::json(deliver).dump() + "]?.(" + nlohmann::json(token).dump() + ", " +
         message.dump() + ")";
}
// One item and one pair map the twin back to the original. The review flag decides whether the
// page answers with a decision before restoring.
nlohmann::json cloak_reply(bool review) {
  using nlohmann::json;
  return {{"type", "reply"},
          {"id", 1},
          {"parts", json::array({"Mail jo.doe@example.org today"})},
          {"items", json::array({json{{"label", "Email"},
                                      {"original", "alice.smith@example.com"},
                                      {"twin", "jo.doe@example.org"}}})},
          {"review", review},
          {"pairs", json::array({json::array({"jo.doe@example.org", "alice.smith@example.com"})})}};
}
// A missing file yields an empty string, and then the caller's parse throws.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}
// A page message as the stand-in sends it: signed with the script's token.
std::string signed_message(nlohmann::ordered_json message) {
  // ordered_json keeps insertion order, so the dump matches the page's text byte for byte, with
  // the token last, as in {"type":"hello","version":2,"token":...}.
  message["token"] = kToken;
  return message.dump();
}
// The page's message in a Runtime.bindingCalled event, as the text it was sent as.
std::string page_message(const nlohmann::json& event) {
  // value() with defaults turns a missing field into "" or 0 instead of throwing. The payload is
  // returned as raw text, so comparisons are textual.
  EXPECT_EQ(event.value("method", ""), "Runtime.bindingCalled") << event.dump();
  EXPECT_EQ(event["params"].value("name", ""), kBinding) << event.dump();
  EXPECT_EQ(event["params"].value("executionContextId", 0), 1) << event.dump();
  return event["params"].value("payload", "");
}

class StandInPageTest : public StandInTest {
 protected:
  // Attached and injected as the sidecar does it; returns the events the page sent then.
  std::vector<nlohmann::json> attach(Debugger& debugger) {
    // Runtime.enable must bring exactly one extra event, a context with id 1, which page_message
    // later checks against.
    auto enabled = debugger.command("Runtime.enable", nlohmann::json::object(), 1);
    EXPECT_EQ(enabled.size(), 2u);
    if (enabled.size() == 2) {
      EXPECT_EQ(enabled[1].value("method", ""), "Runtime.executionContextCreated");
      EXPECT_EQ(enabled[1]["params"]["context"].value("id", 0), 1);
    }
    // Page.enable and addBinding must each bring only their answer.
    EXPECT_EQ(debugger.command("Page.enable", nlohmann::json::object()).size(), 1u);
    EXPECT_EQ(debugger.command("Runtime.addBinding", {{"name", kBinding}}).size(), 1u);
    auto added = debugger.command("Page.addScriptToEvaluateOnNewDocument", {{"source", page_script()}});
    EXPECT_TRUE(!added.empty() && added[0]["result"].contains("identifier"));
    // Waiting for two extra messages collects the page's hello and, when a prompt is set, its
    // cloak request.
    auto evaluated = debugger.command("Runtime.evaluate", {{"expression", page_script()}, {"returnByValue", true}}, 2);
    EXPECT_EQ(evaluated.size(), 3u);
    // This guard stops an empty reply from being indexed.
    if (evaluated.empty()) return {};
    EXPECT_EQ(evaluated[0].value("id", 0), debugger.last_id());
    EXPECT_FALSE(evaluated[0]["result"].contains("exceptionDetails"));
    // Only the events are returned; the answer itself is dropped.
    return {evaluated.begin() + 1, evaluated.end()};
  }

  test::TempDir dir_;
  const std::filesystem::path reply_file_ = dir_ / "reply.json";
};

TEST_F(StandInPageTest, OnceInjectedThePageSendsItsPromptThroughTheBindingAndKeepsTheReply) {
  auto chatgpt = start({"--prompt=" + kPrompt, "--reply-file=" + reply_file_.string()});
  ASSERT_TRUE(test::eventually([&] { return ask(probes().chatgpt_cdp_ready()); }, 5s));
  Debugger debugger(port_);
  const auto sent = attach(debugger);
  ASSERT_EQ(sent.size(), 2u);
  // The hello always comes before the cloak request, which carries the prompt as its single part
  // and id 1.
  EXPECT_EQ(page_message(sent[0]), signed_message({{"type", "hello"}, {"version", 2}}));
  EXPECT_EQ(page_message(sent[1]), signed_message({{"type", "cloak"}, {"parts", nlohmann::ordered_json::array({kPrompt})}, {"id", 1}}));

  // A delivery with another token or to another function reaches nothing.
  EXPECT_EQ(debugger.command("Runtime.evaluate", {{"expression", delivery(kDeliver, "not-the-token", cloak_reply(true))}}).size(), 1u);
  EXPECT_EQ(debugger.command("Runtime.evaluate", {{"expression", delivery("__nwdother", kToken, cloak_reply(true))}}).size(), 1u);
  // No reply file shows that the page kept neither of the mistaken deliveries.
  EXPECT_FALSE(std::filesystem::exists(reply_file_));

  // The reply asks for review: the user sends, the answer echoes the twin and is restored.
  auto answered = debugger.command("Runtime.evaluate", {{"expression", delivery(kDeliver, kToken, cloak_reply(true))}}, 2);
  ASSERT_EQ(answered.size(), 3u);
  // With review set, the page first reports the user's yes and only then the single restored pair.
  EXPECT_EQ(page_message(answered[1]), signed_message({{"type", "decision"}, {"id", 1}, {"send", true}}));
  EXPECT_EQ(page_message(answered[2]), signed_message({{"type", "restored"}, {"count", 1}}));
  // The reply file must hold exactly the reply that was delivered.
  EXPECT_EQ(nlohmann::json::parse(read_text(reply_file_)), cloak_reply(true));
  // Nothing more may arrive within 200 ms after the restore.
  EXPECT_FALSE(debugger.read(200ms).has_value());
}

// With --decline-review, only the decision with send false arrives, and no restore follows.
TEST_F(StandInPageTest, ADeclinedReviewSendsNothingAndRestoresNothing) {
  auto chatgpt = start({"--prompt=" + kPrompt, "--reply-file=" + reply_file_.string(), "--decline-review"});
  ASSERT_TRUE(test::eventually([&] { return ask(probes().chatgpt_cdp_ready()); }, 5s));
  Debugger debugger(port_);
  ASSERT_EQ(attach(debugger).size(), 2u);
  auto answered = debugger.command("Runtime.evaluate", {{"expression", delivery(kDeliver, kToken, cloak_reply(true))}}, 1);
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(page_message(answered[1]), signed_message({{"type", "decision"}, {"id", 1}, {"send", false}}));
  EXPECT_FALSE(debugger.read(200ms).has_value());
}

TEST_F(StandInPageTest, WithoutReviewTheAnswerIsRestoredAtOnce) {
  auto chatgpt = start({"--prompt=" + kPrompt, "--reply-file=" + reply_file_.string()});
  ASSERT_TRUE(test::eventually([&] { return ask(probes().chatgpt_cdp_ready()); }, 5s));
  Debugger debugger(port_);
  ASSERT_EQ(attach(debugger).size(), 2u);
  auto answered = debugger.command("Runtime.evaluate", {{"expression", delivery(kDeliver, kToken, cloak_reply(false))}}, 1);
  ASSERT_EQ(answered.size(), 2u);
  // Without review, the restore arrives directly after the answer, with no decision in between.
  EXPECT_EQ(page_message(answered[1]), signed_message({{"type", "restored"}, {"count", 1}}));
}

TEST_F(StandInPageTest, PairsPushedOnceAReviewedPromptIsSentRestoreTheAnswer) {
  auto chatgpt = start({"--prompt=" + kPrompt, "--reply-file=" + reply_file_.string()});
  ASSERT_TRUE(test::eventually([&] { return ask(probes().chatgpt_cdp_ready()); }, 5s));
  Debugger debugger(port_);
  ASSERT_EQ(attach(debugger).size(), 2u);
  auto reply = cloak_reply(true);
  const auto pairs = reply["pairs"];
  reply["pairs"] = nlohmann::json::array();  // new pairs wait for the user's yes
  // A reply carrying no pairs still gets its decision, but it has nothing to restore.
  auto answered = debugger.command("Runtime.evaluate", {{"expression", delivery(kDeliver, kToken, reply)}}, 1);
  ASSERT_EQ(answered.size(), 2u);
  // Nothing restored yet (it would come with the decision): the page knows no pair.
  EXPECT_EQ(page_message(answered[1]), signed_message({{"type", "decision"}, {"id", 1}, {"send", true}}));
  auto pushed = debugger.command("Runtime.evaluate",
                                 {{"expression", delivery(kDeliver, kToken, {{"type", "update"}, {"pairs", pairs}})}}, 1);
  ASSERT_EQ(pushed.size(), 2u);
  EXPECT_EQ(page_message(pushed[1]), signed_message({{"type", "restored"}, {"count", 1}}));
}

TEST_F(StandInPageTest, WithoutAPromptThePageOnlySaysHello) {
  auto chatgpt = start({});
  ASSERT_TRUE(test::eventually([&] { return ask(probes().chatgpt_cdp_ready()); }, 5s));
  Debugger debugger(port_);
  // Page.enable and addScriptToEvaluateOnNewDocument are skipped here, so the direct evaluation
  // alone must make the page speak.
  EXPECT_EQ(debugger.command("Runtime.enable", nlohmann::json::object(), 1).size(), 2u);
  EXPECT_EQ(debugger.command("Runtime.addBinding", {{"name", kBinding}}).size(), 1u);
  auto evaluated = debugger.command("Runtime.evaluate", {{"expression", page_script()}}, 1);
  ASSERT_EQ(evaluated.size(), 2u);
  EXPECT_EQ(page_message(evaluated[1]), signed_message({{"type", "hello"}, {"version", 2}}));
  // The script runs once per document: evaluating it again says nothing more.
  EXPECT_EQ(debugger.command("Runtime.evaluate", {{"expression", page_script()}}).size(), 1u);
  // No message may follow within 200 ms.
  EXPECT_FALSE(debugger.read(200ms).has_value());
}

}  // namespace
}  // namespace nw::chatgpt
