#include "net/http_client.hpp"

#include <chrono>
#include <thread>

#include <sstream>
#include <string_view>

#include <arpa/inet.h>
#include <vector>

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
  // Every request goes to the IPv4 loopback address given as a literal, since host names are
  // refused (see HostNamesAreNotLookedUp).
  Endpoint at(std::uint16_t port) { return Endpoint{"127.0.0.1", port}; }
  // Blocks the test thread until the client's request finishes, so assertions can follow directly;
  // the target defaults to the root path.
  Result<HttpResponse> get(const HttpClient& client, std::uint16_t port, std::string target = "/") {
    return runtime_.block_on(client.get(at(port), std::move(target)));
  }

  // Shared by every request in a test; ManyConcurrentRequestsShareTheRunner puts twenty in flight
  // on it at once.
  Runtime runtime_{2, 1};
};

// One case per server status: the client must hand back status and body unchanged, error statuses
// included.
struct StatusCase {
  unsigned status;
  const char* body;
};
// Lets gtest print a failing case as its status and body.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status << " " << c.body; }

class AnswerWhateverTheStatus : public HttpClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(AnswerWhateverTheStatus, ReturnsStatusAndBody) {
  // The callback reads GetParam() each time it is called, so the reply follows the case being run.
  TestHttpServer server([](const TestRequest&) { return TestReply{GetParam().status, GetParam().body}; });
  auto response = get(HttpClient(1s), server.port(), "/health");
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().status, GetParam().status);
  EXPECT_EQ(response.value().body, GetParam().body);
}

// Each case is named by its status, so the 204 case, whose body is empty, shows up as ".../204".
INSTANTIATE_TEST_SUITE_P(Statuses, AnswerWhateverTheStatus,
                         ::testing::Values(StatusCase{200, R"({"ok":true})"}, StatusCase{204, ""},
                                           StatusCase{500, R"({"error":"boom"})"}, StatusCase{404, "not found"}),
                         [](const auto& info) { return std::to_string(info.param.status); });

TEST_F(HttpClientTest, PostsJsonBodyToTheTarget) {
  TestRequest seen;
  // seen is captured by reference and written on the server side; it is read only after block_on
  // returns, when the reply has already been sent.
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
  // json() parses the returned body, so this also checks that the reply came back intact.
  EXPECT_EQ(response.value().json().value()["done"], 1);
}

// Three phases run against one server: a token-bearing endpoint whose listener check passes, the
// same endpoint after the check fails, and a connection check that fails after connecting. seen
// holds only what reached the server, so its staying at two shows that the refused requests wrote
// nothing.
TEST_F(HttpClientTest, AServiceOfOursGetsItsTokenAndNothingGoesToAnotherListener) {
  std::vector<TestRequest> seen;
  TestHttpServer server([&](const TestRequest& request) {
    seen.push_back(request);
    return TestReply{200, "{}"};
  });
  auto access = std::make_shared<net::ServiceAccess>();
  access->set_token("0123abcd");
  bool ours = true;
  // The check is given the port being dialled and answers through ours, so flipping ours changes
  // later requests without a new access object.
  access->set_listener_check([&](std::uint16_t port) {
    EXPECT_EQ(port, server.port());
    return ours;
  });
  Endpoint endpoint = at(server.port());
  endpoint.access = access;
  ASSERT_TRUE(runtime_.block_on(HttpClient(1s).get(endpoint, "/health")).ok());
  ASSERT_TRUE(runtime_.block_on(HttpClient(1s).post_json(endpoint, "/cdp-start", "{}")).ok());
  // From here the listener check fails, so the next request must be refused before any bytes reach
  // the server.
  ours = false;
  auto refused = runtime_.block_on(HttpClient(1s).post_json(endpoint, "/cdp-config", R"({"enabled":true})"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "port " + std::to_string(server.port()) + " is held by another program");
  // Only the first two requests arrived, and both carried the token as a bearer header.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer 0123abcd");
  EXPECT_EQ(seen[1].authorization, "Bearer 0123abcd");

  // Connected, and the far end turns out not to be ours: nothing is written to it.
  ours = true;
  // Runs after the connect with the server's port and the client's local port; a nonzero
  // client_port shows that a real connection exists when the check is made.
  access->set_connection_check([&](std::uint16_t port, std::uint16_t client_port) {
    EXPECT_EQ(port, server.port());
    EXPECT_NE(client_port, 0);
    return false;
  });
  auto caught = runtime_.block_on(HttpClient(1s).get(endpoint, "/activity"));
  ASSERT_FALSE(caught.ok());
  EXPECT_EQ(caught.error(), "port " + std::to_string(server.port()) + " is held by another program");
  // Still two: the connection the check rejected carried no request.
  ASSERT_EQ(seen.size(), 2u);

  // Anything else is sent without one.
  ASSERT_TRUE(get(HttpClient(1s), server.port()).ok());
  // A plain endpoint has no access object, so the last request arrives with an empty authorization
  // field.
  EXPECT_EQ(seen.back().authorization, "");
}

TEST_F(HttpClientTest, NonJsonBodyIsReturnedAndReportedAsNotJson) {
  // The third TestReply field sets the content type; the body comes back as-is either way.
  TestHttpServer server([](const TestRequest&) { return TestReply{200, "<html>hi</html>", "text/html"}; });
  auto response = get(HttpClient(1s), server.port());
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response.value().body, "<html>hi</html>");
  auto json = response.value().json();
  ASSERT_FALSE(json.ok());
  // The failure comes from json(), while the request itself succeeded.
  EXPECT_EQ(json.error(), "answer is not JSON");
}

TEST_F(HttpClientTest, ServerThatNeverAnswersTimesOut) {
  TestHttpServer server([](const TestRequest&) {
    TestReply reply;
    // The server takes the request but never replies, so only the client's deadline ends the wait.
    reply.never_answer = true;
    return reply;
  });
  constexpr auto limit = 500ms;  // wide enough that a loaded machine keeps within twice it
  const auto started = std::chrono::steady_clock::now();
  // With a limit of 500ms, the request must fail somewhere between 500ms and 1000ms.
  auto response = get(HttpClient(limit), server.port());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("answer from 127.0.0.1:"), std::string::npos) << response.error();
  // The request was received, so the time-out struck while waiting for the answer, not while
  // connecting.
  EXPECT_EQ(server.requests_seen(), 1);
  EXPECT_GE(elapsed, limit);
  EXPECT_LT(elapsed, 2 * limit);
}

// A listener whose accept queue is full and never served: the kernel drops further
// connection attempts, so a connect to it hangs until the caller's deadline.
class UnansweredListener {
 public:
  // Binds port 0 on loopback so the system picks a free port, listens with backlog 0, and reads
  // the chosen port back with getsockname. The fillers connect without blocking, so the
  // constructor returns while their attempts occupy the queue; none is ever accepted.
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
  // The fillers and the listener are each closed once here, since copying is deleted.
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
  // tcp_connect gets the limit directly; because the listener never accepts, only the deadline can
  // end the attempt, within the same 500ms to 1000ms bounds.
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
    // 300ms is well inside the 5s deadline below, so the slow answer must still be taken.
    reply.delay = 300ms;
    return reply;
  });
  auto response = get(HttpClient(5s), server.port());
  ASSERT_TRUE(response.ok()) << response.error();
  EXPECT_EQ(response.value().body, R"({"slow":true})");
}

TEST_F(HttpClientTest, RefusedPortFailsWithAConnectError) {
  // No one listens on this port, so the connect is refused at once rather than timed out.
  auto response = get(HttpClient(1s), test::unused_port());
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("connect to 127.0.0.1:"), std::string::npos) << response.error();
}

TEST_F(HttpClientTest, HostNamesAreNotLookedUp) {
  // Any name, even one for loopback, is rejected before a connect, and the error names it.
  auto response = runtime_.block_on(HttpClient(1s).get(Endpoint{"localhost", 80}, "/"));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "localhost is not an IP address");
}

TEST_F(HttpClientTest, TcpConnectSeesListenerAndRefusal) {
  // A default TestReply is enough, since tcp_connect only opens the connection.
  TestHttpServer server([](const TestRequest&) { return TestReply{}; });
  EXPECT_TRUE(runtime_.block_on(tcp_connect(at(server.port()), 300ms)).ok());
  EXPECT_FALSE(runtime_.block_on(tcp_connect(at(test::unused_port()), 300ms)).ok());
}

TEST_F(HttpClientTest, ManyConcurrentRequestsShareTheRunner) {
  TestHttpServer server([](const TestRequest& request) { return TestReply{200, request.target}; });
  // One client serves all twenty requests; each reply echoes its own target, so an answer
  // delivered to the wrong request shows as a body mismatch.
  HttpClient client(2s);
  std::vector<std::future<Result<HttpResponse>>> answers;
  for (int i = 0; i < 20; ++i) {
    // spawn returns a future at once, so all twenty requests are in flight before the first get.
    answers.push_back(runtime_.spawn(client.get(at(server.port()), "/" + std::to_string(i))));
  }
  for (int i = 0; i < 20; ++i) {
    auto response = answers[i].get();
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().body, "/" + std::to_string(i));
  }
}

// Answers one connection with bytes written as given (framing of our choosing), then
// closes it; a client that hangs up early just ends the writing.
class RawServer {
 public:
  // Sets up a loopback listener with backlog 1, then starts a thread that accepts one client and
  // reads until the blank line that ends the request head, or until the peer closes. The thread
  // then sends head plus body exactly as given and closes the connection.
  explicit RawServer(std::string head, std::string body) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread uses listener_ through this, so listener_ must be set before the thread starts,
    // as it is above.
    thread_ = std::thread([this, head = std::move(head), body = std::move(body)] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char chunk[1024];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<std::size_t>(n));
      }
      const std::string all = head + body;
      for (std::size_t sent = 0; sent < all.size();) {
        // MSG_NOSIGNAL turns a write to a client that already hung up into a failed send, which
        // ends the loop, instead of a SIGPIPE.
        const ssize_t n = ::send(connection, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::close(connection);
    });
  }
  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);  // ends an accept that never got a client
    // Joining before closing keeps the thread from using a closed descriptor.
    thread_.join();
    ::close(listener_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Length sends Content-Length, Chunked uses chunked transfer coding, and UntilClose sends neither,
// so that body ends only when the server closes.
enum class Framing { Length, Chunked, UntilClose };

struct LimitCase {
  const char* name;
  Framing framing;
  std::size_t body_size;
  // True when body_size is within kSmallLimit, so the request must succeed.
  bool fits;
};
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class BodyLimit : public HttpClientTest, public ::testing::WithParamInterface<LimitCase> {};

// The body limit handed to the client in BodyLimit; every case sits at it or one byte over.
constexpr std::uint64_t kSmallLimit = 1000;

TEST_P(BodyLimit, ALongerAnswerIsAFailedRequestHoweverItIsFramed) {
  const auto& c = GetParam();
  const std::string body(c.body_size, 'x');
  // Connection: close is sent in every case, so the UntilClose body is framed only by the server
  // closing.
  std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n";
  std::string framed = body;
  switch (c.framing) {
    case Framing::Length:
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
      break;
    case Framing::Chunked: {
      head += "Transfer-Encoding: chunked\r\n";
      // Two chunks, so no single chunk header gives the size away.
      const auto half = body.size() / 2;
      auto chunk = [](std::string_view part) {
        std::ostringstream size;
        size << std::hex << part.size();
        return size.str() + "\r\n" + std::string(part) + "\r\n";
      };
      framed = chunk(std::string_view(body).substr(0, half)) + chunk(std::string_view(body).substr(half)) + "0\r\n\r\n";
      break;
    }
    case Framing::UntilClose:
      break;
  }
  // The blank line ending the head is added here, after the framing header.
  RawServer server(head + "\r\n", framed);
  auto response = get(HttpClient(2s, kSmallLimit), server.port());
  if (c.fits) {
    ASSERT_TRUE(response.ok()) << response.error();
    EXPECT_EQ(response.value().body, body);
  } else {
    ASSERT_FALSE(response.ok());
    // A body over the limit is reported as a failed answer, whichever framing carried it.
    EXPECT_NE(response.error().find("answer from 127.0.0.1:"), std::string::npos) << response.error();
  }
}

// Each framing is tried at exactly 1000 bytes, which must pass, and at 1001, which must fail.
INSTANTIATE_TEST_SUITE_P(Framings, BodyLimit,
                         ::testing::Values(LimitCase{"LengthAtTheLimit", Framing::Length, kSmallLimit, true},
                                           LimitCase{"LengthOneOver", Framing::Length, kSmallLimit + 1, false},
                                           LimitCase{"ChunkedAtTheLimit", Framing::Chunked, kSmallLimit, true},
                                           LimitCase{"ChunkedOneOver", Framing::Chunked, kSmallLimit + 1, false},
                                           LimitCase{"UntilCloseAtTheLimit", Framing::UntilClose, kSmallLimit, true},
                                           LimitCase{"UntilCloseOneOver", Framing::UntilClose, kSmallLimit + 1,
                                                     false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, ProbeLimitRefusesAHostileAnswerThatTheDefaultTakes) {
  const std::string hostile = "[" + std::string(20 * 1024 * 1024, ' ') + "]";  // twenty megabytes
  TestHttpServer server([&](const TestRequest&) { return TestReply{200, hostile}; });
  // The probe limit refuses the twenty-megabyte answer, while the default limit returns it at full
  // size.
  auto probe = get(HttpClient(5s, kProbeBodyLimit), server.port());
  EXPECT_FALSE(probe.ok());
  auto forwarded = get(HttpClient(5s), server.port());
  ASSERT_TRUE(forwarded.ok()) << forwarded.error();
  EXPECT_EQ(forwarded.value().body.size(), hostile.size());
  // The one-argument constructor uses kDefaultBodyLimit.
  EXPECT_EQ(HttpClient(1s).body_limit(), kDefaultBodyLimit);
}

}  // namespace
}  // namespace nw::net
