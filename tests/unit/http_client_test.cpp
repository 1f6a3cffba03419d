#include "net/http_client.hpp"

#include <chrono>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/runtime.hpp"
#include "net/tcp_probe.hpp"
#include "test_http_server.hpp"

namespace nw::net {
namespace {

using namespace std::chrono_literals;
using test::TestHttpServer;
using test::TestReply;
using test::TestRequest;

class HttpClientTest : public ::testing::Test {
 protected:
  Endpoint at(std::uint16_t port) { return Endpoint{"127.0.0.1", port}; }
  Result<HttpResponse> get(const HttpClient& client, std::uint16_t port, std::string target = "/") {
    return runtime_.block_on(client.get(at(port), std::move(target)));
  }

  Runtime runtime_{2, 1};
};

struct StatusCase {
  unsigned status;
  const char* body;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status << " " << c.body; }

class AnswerWhateverTheStatus : public HttpClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(AnswerWhateverTheStatus, ReturnsStatusAndBody) {
  TestHttpServer server([](const TestRequest&) { return TestReply{GetParam().status, GetParam().body}; });
  auto response = get(HttpClient(1s), server.port(), "/health");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, GetParam().status);
  EXPECT_EQ(response.value().body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(Statuses, AnswerWhateverTheStatus,
                         ::testing::Values(StatusCase{200, R"({"ok":true})"}, StatusCase{204, ""},
                                           StatusCase{500, R"({"error":"boom"})"}, StatusCase{404, "not found"}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(HttpClientTest, PostsJsonBodyToTheTarget) {
  TestRequest seen;
  TestHttpServer server([&](const TestRequest& request) {
    seen = request;
    return TestReply{200, R"({"done":1})"};
  });
  auto response = runtime_.block_on(HttpClient(1s).post_json(at(server.port()), "/config", R"({"enabled":false})"));
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/config");
  EXPECT_EQ(seen.body, R"({"enabled":false})");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(response.value().json().value()["done"], 1);
}

TEST_F(HttpClientTest, NonJsonBodyIsReturnedAndReportedAsNotJson) {
  TestHttpServer server([](const TestRequest&) { return TestReply{200, "<html>hi</html>", "text/html"}; });
  auto response = get(HttpClient(1s), server.port());
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response.value().body, "<html>hi</html>");
  auto json = response.value().json();
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error(), "answer is not JSON");
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  TestHttpServer server([](const TestRequest&) {
    TestReply reply;
    reply.never_answer = true;
    return reply;
  });
  constexpr auto limit = 500ms;  // wide enough that a loaded machine keeps within twice it
  const auto started = std::chrono::steady_clock::now();
  auto response = get(HttpClient(limit), server.port());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("answer from 127.0.0.1:"), std::string::npos) << response.error();
  EXPECT_EQ(server.requests_seen(), 1);
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, 2 * limit);
}

// A listener whose accept queue is full and never served: the kernel drops further
// connection attempts, so a connect to it hangs until the caller's deadline.
class UnansweredListener {
 public:
  UnansweredListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int& filler : fillers_) {
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);  // in progress or queued
    }
  }
  ~UnansweredListener() {
    for (int filler : fillers_) ::close(filler);
    ::close(listener_);
  }
  UnansweredListener(const UnansweredListener&) = delete;
  UnansweredListener& operator=(const UnansweredListener&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  int fillers_[2] = {-1, -1};
  std::uint16_t port_ = 0;
};

TEST_F(HttpClientTest, TcpConnectThatHangsEndsAtItsLimit) {
  UnansweredListener listener;
  constexpr auto limit = 500ms;  // wide enough that a loaded machine keeps within twice it
  const auto started = std::chrono::steady_clock::now();
  auto connected = runtime_.block_on(tcp_connect(at(listener.port()), limit));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(connected.ok());
  EXPECT_NE(connected.error().find("connect to 127.0.0.1:"), std::string::npos) << connected.error();
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, 2 * limit);
}

TEST_F(HttpClientTest, SlowAnswerWithinALongTimeOutSucceeds) {
  // Stands in for the long forwarding time-out: the deadline is long, the answer slow.
  TestHttpServer server([](const TestRequest&) {
    TestReply reply{200, R"({"slow":true})"};
    reply.delay = 300ms;
    return reply;
  });
  auto response = get(HttpClient(5s), server.port());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().body, R"({"slow":true})");
}

TEST_F(HttpClientTest, RefusedPortFailsWithAConnectError) {
  auto response = get(HttpClient(1s), test::unused_port());
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("connect to 127.0.0.1:"), std::string::npos) << response.error();
}

TEST_F(HttpClientTest, HostNamesAreNotLookedUp) {
  auto response = runtime_.block_on(HttpClient(1s).get(Endpoint{"localhost", 80}, "/"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "localhost is not an IP address");
}

TEST_F(HttpClientTest, TcpConnectSeesListenerAndRefusal) {
  TestHttpServer server([](const TestRequest&) { return TestReply{}; });
  EXPECT_TRUE(runtime_.block_on(tcp_connect(at(server.port()), 300ms)).ok());
  EXPECT_FALSE(runtime_.block_on(tcp_connect(at(test::unused_port()), 300ms)).ok());
}

TEST_F(HttpClientTest, ManyConcurrentRequestsShareTheRunner) {
  TestHttpServer server([](const TestRequest& request) { return TestReply{200, request.target}; });
  HttpClient client(2s);
  std::vector<std::future<Result<HttpResponse>>> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(runtime_.spawn(client.get(at(server.port()), "/" + std::to_string(i))));
  }
  for (int i = 0; i < 20; ++i) {
    auto response = answers[i].get();
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().body, "/" + std::to_string(i));
  }
}

}  // namespace
}  // namespace nw::net
