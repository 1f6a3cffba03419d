/*
 * Checks the probes that tell whether the chat app's debug port and the sidecar are up. Pure
 * readers decide what a page-list, health or attachment-status body says. Probes sends the real
 * requests to local test servers as coroutines, which the runtime runs to completion with
 * block_on. Each probe answers a bool, and it answers false when nothing listens, the body reads
 * wrong, or no reply arrives within http_limit. When port_holder is configured, it decides whose
 * the debug port is; without it, the page list decides.
 */
#include "chatgpt/probes.hpp"

#include <cctype>
#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "net/runtime.hpp"
#include "test_http_server.hpp"

namespace nw::chatgpt {
namespace {

using namespace std::chrono_literals;
using test::TestHttpServer;
using test::TestReply;
using test::TestRequest;

// A body text and the boolean the reader is expected to return for it.
struct BodyCase {
  const char* body;
  bool expected;
};
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.body; }

class JsonListReading : public ::testing::TestWithParam<BodyCase> {};
// The stand-in's pages carry ChatGPT's app scheme, as on macOS.
constexpr std::string_view kAppPages = "app://";

TEST_P(JsonListReading, FindsChatgptsPageOnly) {
  EXPECT_EQ(lists_chatgpt_page(GetParam().body, kAppPages), GetParam().expected);
}

TEST(JsonListPrefix, ChatgptsPageIsTheOneWhoseAddressBeginsWithThePrefix) {
  const char* web = R"([{"type":"page","url":"https://chatgpt.com/c/42"}])";
  EXPECT_TRUE(lists_chatgpt_page(web, "https://chatgpt.com/"));
  EXPECT_FALSE(lists_chatgpt_page(web, "app://"));
  EXPECT_FALSE(lists_chatgpt_page(R"([{"type":"page","url":"https://chatgpt.com.evil/"}])", "https://chatgpt.com/"));
}
INSTANTIATE_TEST_SUITE_P(
    Bodies, JsonListReading,
    ::testing::Values(BodyCase{R"([{"type":"page","url":"app://-/index.html"}])", true},
                      BodyCase{R"([{"type":"worker","url":"x"},{"type":"page","url":"https://a"},)"
                               R"({"type":"page","url":"app://x"}])",
                               true},
                      BodyCase{R"([{"type":"page","url":"app://"}])", true},
                      BodyCase{R"([{"type":"page","url":"about:blank"},{"type":"page","url":"https://chat"}])", false},
                      BodyCase{R"([{"type":"service_worker","url":"app://-/sw.js"}])", false},
                      BodyCase{R"([{"type":"page","url":"app:/"}])", false},
                      BodyCase{R"([{"url":"app://x"}])", false},
                      BodyCase{R"([])", false},
                      BodyCase{R"({"type":"page","url":"app://x"})", false},
                      BodyCase{R"([{"type":1,"url":"x"},{"type":"page","url":"app://x"}])", false},
                      BodyCase{"<html>error</html>", false}));

class HealthReading : public ::testing::TestWithParam<BodyCase> {};
// Only a boolean true in "ready" counts; "yes", a missing member, an array or plain text all read
// as false.
TEST_P(HealthReading, ReadsTheReadyMember) { EXPECT_EQ(health_says_ready(GetParam().body), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Bodies, HealthReading,
                         ::testing::Values(BodyCase{R"({"ready":true})", true}, BodyCase{R"({})", false},
                                           BodyCase{R"({"ready":false,"loading":true})", false},
                                           BodyCase{R"({"ready":"yes"})", false}, BodyCase{R"([true])", false},
                                           BodyCase{"ok", false}));

class CdpStatusReading : public ::testing::TestWithParam<BodyCase> {};
// connected must be true and injectVersion must be present and not null; any other type counts,
// even 0 or an object.
TEST_P(CdpStatusReading, NeedsConnectedAndAnInjectVersion) {
  EXPECT_EQ(cdp_status_says_attached(GetParam().body), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Bodies, CdpStatusReading,
                         ::testing::Values(BodyCase{R"({"connected":true})", false},
                                           BodyCase{R"({"connected":true,"injectVersion":null})", false},
                                           BodyCase{R"({"connected":true,"injectVersion":0})", true},
                                           BodyCase{R"({"connected":true,"injectVersion":"3.1"})", true},
                                           BodyCase{R"({"connected":true,"injectVersion":{"v":1}})", true},
                                           BodyCase{R"({"connected":false,"injectVersion":"3.1"})", false},
                                           BodyCase{R"({"injectVersion":"3.1"})", false},
                                           BodyCase{"not json", false}));

// Stands for ChatGPT's debug port or the sidecar: answers per path.
TestHttpServer::Handler answers(std::map<std::string, TestReply> by_path) {
  // The handler keeps its own copy of the map; paths not in it get a 404 with text/plain.
  return [by_path](const TestRequest& request) {
    auto found = by_path.find(request.target);
    return found == by_path.end() ? TestReply{404, "not found", "text/plain"} : found->second;
  };
}

class ProbesTest : public ::testing::Test {
 protected:
  Probes probes(std::uint16_t cdp_port, std::uint16_t sidecar_port) const {
    ProbeConfig config;
    config.cdp_port = cdp_port;
    config.sidecar_port = sidecar_port;
    config.http_limit = 500ms;
    config.page_prefix = kAppPages;
    return Probes(config);
  }
  // block_on runs the probe coroutine to completion on the runtime and hands back its bool.
  bool ask(boost::asio::awaitable<bool> probe) { return runtime_.block_on(std::move(probe)); }

  net::Runtime runtime_{2, 1};
  const std::uint16_t closed_ = test::unused_port();
};

TEST_F(ProbesTest, NothingListeningAnswersFalseEverywhere) {
  auto p = probes(closed_, closed_);
  EXPECT_FALSE(ask(p.listening(closed_)));
  EXPECT_FALSE(ask(p.chatgpt_cdp_ready()));
  EXPECT_FALSE(ask(p.port_held_by_other()));
  EXPECT_FALSE(ask(p.cdp_port_open(closed_)));
  EXPECT_FALSE(ask(p.sidecar_ready()));
  EXPECT_FALSE(ask(p.nimbusward_connected()));
}

TEST_F(ProbesTest, ChatgptWithItsPageIsReadyAndOwnsThePort) {
  TestHttpServer chatgpt(answers({{"/json/list", {200, R"([{"type":"page","url":"app://-/"}])"}},
                                  {"/json/version", {200, R"({"webSocketDebuggerUrl":"ws://x"})"}}}));
  auto p = probes(chatgpt.port(), closed_);
  EXPECT_TRUE(ask(p.listening(chatgpt.port())));
  EXPECT_TRUE(ask(p.chatgpt_cdp_ready()));
  EXPECT_FALSE(ask(p.port_held_by_other()));
  EXPECT_TRUE(ask(p.cdp_port_open(chatgpt.port())));
  EXPECT_FALSE(ask(p.nimbusward_connected()));  // no sidecar
}

TEST_F(ProbesTest, AnotherProgramOnTheDebugPortHoldsIt) {
  // A 500 HTML reply to /json/list means something listens that is not the chat app, so the port
  // counts as held by another; with no /json/version, cdp_port_open is false.
  TestHttpServer other(answers({{"/json/list", {500, "<h1>Internal error</h1>", "text/html"}}}));
  auto p = probes(other.port(), closed_);
  EXPECT_TRUE(ask(p.port_held_by_other()));
  EXPECT_FALSE(ask(p.chatgpt_cdp_ready()));
  EXPECT_FALSE(ask(p.cdp_port_open(other.port())));  // no DevTools endpoint
}

TEST_F(ProbesTest, SidecarHealthIsReadWhateverTheStatus) {
  // sidecar_ready reads the body even when the status is 500.
  TestHttpServer sidecar(answers({{"/health", {500, R"({"ready":true})"}}}));
  EXPECT_TRUE(ask(probes(closed_, sidecar.port()).sidecar_ready()));
  TestHttpServer loading(answers({{"/health", {200, R"({"ready":false,"loading":true})"}}}));
  EXPECT_FALSE(ask(probes(closed_, loading.port()).sidecar_ready()));
}

TEST_F(ProbesTest, ConnectedNeedsThePageAndTheSidecarsAttachment) {
  TestHttpServer chatgpt(answers({{"/json/list", {200, R"([{"type":"page","url":"app://-/"}])"}}}));
  TestHttpServer attached(answers({{"/cdp-status", {200, R"({"connected":true,"injectVersion":0})"}}}));
  TestHttpServer detached(answers({{"/cdp-status", {200, R"({"connected":true,"injectVersion":null})"}}}));
  TestHttpServer no_page(answers({{"/json/list", {200, R"([])"}}}));
  EXPECT_TRUE(ask(probes(chatgpt.port(), attached.port()).nimbusward_connected()));
  EXPECT_FALSE(ask(probes(chatgpt.port(), detached.port()).nimbusward_connected()));
  EXPECT_FALSE(ask(probes(no_page.port(), attached.port()).nimbusward_connected()));
  // Across the two calls on attached, /cdp-status is asked once: with no page,
  // nimbusward_connected stops before asking the sidecar.
  EXPECT_EQ(attached.requests_seen(), 1);  // not asked when the page is missing
}

// Where the port's holder can be told (ChatGPT's window in a browser), the holder
// decides whose the port is, and the pages decide only whether ChatGPT is on it.
struct HolderCase {
  // Expected answers: ready for chatgpt_cdp_ready, held_by_other for port_held_by_other, ours for
  // debug_port_ours.
  const char* name;
  platform::PortHolder holder;
  const char* pages;
  bool ready, held_by_other, ours;
};
void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

class ProbesByHolder : public ProbesTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(ProbesByHolder, TheHolderDecidesWhoseThePortIs) {
  const auto& c = GetParam();
  TestHttpServer port(answers({{"/json/list", {200, c.pages}}}));
  ProbeConfig config;
  config.cdp_port = port.port();
  config.sidecar_port = closed_;
  config.page_prefix = "https://chatgpt.com/";
  std::uint16_t asked_for = 0;
  // Records the port that is asked about, so the test can check that the lookup uses the
  // configured cdp_port.
  config.port_holder = [&](std::uint16_t asked) {
    asked_for = asked;
    return c.holder;
  };
  const Probes p(config);
  // ready needs holder Ours and a page matching the prefix; ours follows the holder alone, even
  // with no page; Nobody counts as held by another.
  EXPECT_EQ(ask(p.chatgpt_cdp_ready()), c.ready);
  EXPECT_EQ(ask(p.port_held_by_other()), c.held_by_other);
  EXPECT_EQ(ask(p.debug_port_ours()), c.ours);
  EXPECT_EQ(asked_for, port.port());
}

constexpr const char* kChatPage = R"([{"type":"page","url":"https://chatgpt.com/c/1"}])";
constexpr const char* kSignIn = R"([{"type":"page","url":"https://auth.openai.com/log-in"}])";
INSTANTIATE_TEST_SUITE_P(
    Holders, ProbesByHolder,
    ::testing::Values(
        HolderCase{"our window on ChatGPT", platform::PortHolder::Ours, kChatPage, true, false, true},
        HolderCase{"our window signing in elsewhere", platform::PortHolder::Ours, kSignIn, false, false, true},
        HolderCase{"our window with no page yet", platform::PortHolder::Ours, "[]", false, false, true},
        HolderCase{"the user's browser with a ChatGPT tab", platform::PortHolder::Other, kChatPage, false, true, false},
        HolderCase{"another program answering garbage", platform::PortHolder::Other, "<html>", false, true, false},
        // Listening a moment ago and gone from the table now: not ours either.
        HolderCase{"a listener already gone", platform::PortHolder::Nobody, kChatPage, false, true, false}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // "_": "a listener already gone" becomes "a_listener_already_gone".
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(ProbesTest, WithoutAHolderLookupThePageDecides) {
  TestHttpServer chatgpt(answers({{"/json/list", {200, R"([{"type":"page","url":"app://-/"}])"}}}));
  TestHttpServer blank(answers({{"/json/list", {200, R"([{"type":"page","url":"about:blank"}])"}}}));
  // With no port_holder, the page decides: about:blank is not ours and counts as held by another,
  // and a closed port is not ours either.
  EXPECT_TRUE(ask(probes(chatgpt.port(), closed_).debug_port_ours()));
  EXPECT_FALSE(ask(probes(blank.port(), closed_).debug_port_ours()));
  EXPECT_TRUE(ask(probes(blank.port(), closed_).port_held_by_other()));
  EXPECT_FALSE(ask(probes(closed_, closed_).debug_port_ours()));
}

TEST_F(ProbesTest, SilentServerAnswersFalseWithinTheLimit) {
  // never_answer keeps the connection open without ever replying.
  TestHttpServer silent([](const TestRequest&) {
    TestReply reply;
    reply.never_answer = true;
    return reply;
  });
  // listening needs only the connection to succeed, so a silent server still counts as listening.
  EXPECT_TRUE(ask(probes(silent.port(), closed_).listening(silent.port())));
  auto p = probes(closed_, silent.port());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(ask(p.sidecar_ready()));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The probe waits out the whole limit and then gives up: elapsed lies between 500 ms and 1 s.
  EXPECT_GE(elapsed, p.config().http_limit);
  EXPECT_LT(elapsed, 2 * p.config().http_limit);
}

}  // namespace
}  // namespace nw::chatgpt
