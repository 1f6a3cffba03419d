/*
 * Runs a loopback HTTP server on its own thread. An accept loop spawns one coroutine per
 * connection, and each reads a single request, counts it, asks the handler for a reply and answers
 * once with the connection closed. The destructor stops the io_context, which abandons any waits
 * still pending, including replies that never answer.
 */
#include "test_http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace nw::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

// Awaited operations return their error code in a tuple instead of throwing, so a failed read or
// accept just ends the coroutine.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> serve(tcp::socket socket, TestHttpServer::Handler handler, std::atomic<int>& seen) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, n] = co_await http::async_read(socket, buffer, request, kNoThrow);
  if (read_error) co_return;
  // Counted only after a full request was read; a client that disconnects early is not seen.
  ++seen;
  TestRequest seen_request{std::string(request.method_string()), std::string(request.target()), request.body(),
                           std::string(request[http::field::content_type]),
                           std::string(request[http::field::authorization])};
  TestReply reply = handler(seen_request);

  asio::steady_timer timer(socket.get_executor());
  if (reply.never_answer) {
    timer.expires_after(std::chrono::hours(1));
    co_await timer.async_wait(kNoThrow);  // cancelled when the server stops
    co_return;
  }
  if (reply.delay.count() > 0) {
    timer.expires_after(reply.delay);
    co_await timer.async_wait(kNoThrow);
  }
  http::response<http::string_body> response{static_cast<http::status>(reply.status), 11};
  response.set(http::field::content_type, reply.content_type);
  // One request per connection; the send-side shutdown after writing lets the client read to end
  // of stream.
  response.keep_alive(false);
  response.body() = reply.body;
  response.prepare_payload();
  co_await http::async_write(socket, response, kNoThrow);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, TestHttpServer::Handler handler,
                                  std::atomic<int>& seen) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kNoThrow);
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), handler, seen), asio::detached);
  }
}

}  // namespace

TestHttpServer::TestHttpServer(Handler handler, std::uint16_t port)
    : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
  // With port 0 the system picks the port, which is read back here.
  port_ = acceptor_.local_endpoint().port();
  asio::co_spawn(io_, accept_loop(acceptor_, handler_, requests_seen_), asio::detached);
  // The accept loop is spawned before the thread starts running the context, so it is queued from
  // the first run.
  thread_ = std::thread([this] { io_.run(); });
}

TestHttpServer::~TestHttpServer() {
  io_.stop();
  thread_.join();
}

std::uint16_t unused_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace nw::test
