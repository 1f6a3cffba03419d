#pragma once
// An in-process HTTP server on an ephemeral loopback port, for client and probe tests.
// Each request is answered by a handler; a reply can be delayed or withheld forever.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace nw::test {

struct TestRequest {
  std::string method;
  std::string target;
  std::string body;
  std::string content_type;
  std::string authorization;
};

struct TestReply {
  unsigned status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  bool never_answer = false;  // keep the connection open and say nothing
};

class TestHttpServer {
 public:
  using Handler = std::function<TestReply(const TestRequest&)>;

  // Port 0: an ephemeral port; end-to-end tests of the application ask for its own.
  explicit TestHttpServer(Handler handler, std::uint16_t port = 0);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  int requests_seen() const { return requests_seen_.load(); }

 private:
  Handler handler_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_seen_{0};
  std::thread thread_;
};

// A loopback port on which nothing listens (bound once, then released).
std::uint16_t unused_port();

}  // namespace nw::test
