// The ChatGPT stand-in's knobs and its DevTools WebSocket, which later tests of the
// supervision rely on.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chatgpt/probes.hpp"
#include "child_process.hpp"
#include "net/runtime.hpp"
#include "test_http_server.hpp"

namespace nw::chatgpt {
namespace {

using namespace std::chrono_literals;

const std::string kStandIn = std::string(CHATGPT_STANDIN_BUNDLE) + "/Contents/MacOS/ChatGPT";

class StandInTest : public ::testing::Test {
 protected:
  std::unique_ptr<test::ChildProcess> start(std::vector<std::string> knobs) {
    knobs.insert(knobs.begin(), "--remote-debugging-port=" + std::to_string(port_));
    return std::make_unique<test::ChildProcess>(kStandIn, knobs);
  }
  Probes probes() const {
    ProbeConfig config;
    config.cdp_port = port_;
    return Probes(config);
  }
  bool ask(boost::asio::awaitable<bool> probe) { return runtime_.block_on(std::move(probe)); }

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
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port_});
  ws.handshake("127.0.0.1:" + std::to_string(port_), "/devtools/page/page-1");
  ws.write(boost::asio::buffer(
      std::string(R"({"id":7,"method":"Runtime.evaluate","params":{"expression":"1+1"}})")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  auto answer = nlohmann::json::parse(beast::buffers_to_string(buffer.data()));
  EXPECT_EQ(answer["id"], 7);
  EXPECT_TRUE(answer["result"].contains("result"));
}

TEST_F(StandInTest, WithoutAPageTheDebugPortLooksHeldByAnother) {
  auto chatgpt = start({"--no-page"});
  ASSERT_TRUE(test::eventually([&] { return ask(probes().cdp_port_open(port_)); }, 5s));
  EXPECT_FALSE(ask(probes().chatgpt_cdp_ready()));
  EXPECT_TRUE(ask(probes().port_held_by_other()));
}

TEST_F(StandInTest, LateKnobsDelayThePortAndThePage) {
  auto chatgpt = start({"--port-delay-ms=300", "--page-delay-ms=600"});
  EXPECT_FALSE(ask(probes().listening(port_)));
  ASSERT_TRUE(test::eventually([&] { return ask(probes().listening(port_)); }, 5s));
  EXPECT_FALSE(ask(probes().chatgpt_cdp_ready()));
  EXPECT_TRUE(test::eventually([&] { return ask(probes().chatgpt_cdp_ready()); }, 5s));
}

}  // namespace
}  // namespace nw::chatgpt
