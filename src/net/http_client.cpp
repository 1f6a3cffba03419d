/*
 * Performs one HTTP/1.1 exchange per request over a fresh connection. send parses the literal
 * address, makes a strand from the caller's executor and runs exchange there. exchange checks the
 * listener, connects, checks the connection, writes the request and reads the answer under a
 * single deadline. Answers of any status come back as HttpResponse; only transport, ownership or
 * size failures become errors.
 */
#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/json_strict.hpp"
#include "net/runtime.hpp"

namespace nw::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Completions yield their error code in a tuple instead of throwing, so each step turns a failure
// into an Err.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
using Strand = asio::strand<asio::any_io_executor>;

std::string describe(const char* step, const Endpoint& endpoint, const boost::system::error_code& error) {
  return fmt::format("{} {} failed: {}", step, endpoint.to_string(), error.message());
}

// Connects, sends the request and reads the whole answer, all on `strand`.
asio::awaitable<Result<HttpResponse>> exchange(Strand strand, Endpoint endpoint, asio::ip::address address,
                                               std::string target, bool post, std::string json_body,
                                               std::chrono::milliseconds timeout, std::uint64_t body_limit) {
  boost::system::error_code error;
  beast::tcp_stream stream(std::move(strand));
  // One deadline for every step below: it is not reset between them.
  stream.expires_after(timeout);

  // Nothing, the token least of all, goes to a program that took a service's port.
  if (endpoint.access && !endpoint.access->listener_is_ours(endpoint.port)) {
    co_return Err{held_by_other_program(endpoint.port)};
  }
  auto [connect_error] = co_await stream.async_connect(asio::ip::tcp::endpoint(address, endpoint.port), kNoThrow);
  if (connect_error) co_return Err{describe("connect to", endpoint, connect_error)};
  // Passes the local port so the check can pair it with this connection; failing to read that port
  // refuses the request just as a foreign listener would.
  if (endpoint.access) {
    const auto local = stream.socket().local_endpoint(error);
    if (error || !endpoint.access->connection_is_ours(endpoint.port, local.port())) {
      co_return Err{held_by_other_program(endpoint.port)};
    }
  }

  http::request<http::string_body> request{post ? http::verb::post : http::verb::get, target, 11};
  request.set(http::field::host, endpoint.to_string());
  request.set(http::field::user_agent, "NimbusWard Desktop");
  if (endpoint.access) {
    // An empty token sends no Authorization header at all.
    if (auto token = endpoint.access->token(); !token.empty()) request.set(http::field::authorization, "Bearer " + token);
  }
  // Connection: close, since each request uses its own connection.
  request.keep_alive(false);
  if (post) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(json_body);
    // Sets Content-Length from the JSON body.
    request.prepare_payload();
  }
  auto [write_error, written] = co_await http::async_write(stream, request, kNoThrow);
  if (write_error) co_return Err{describe("request to", endpoint, write_error)};

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over the limit makes the read fail, so the answer becomes an error rather than a
  // truncated body.
  parser.body_limit(body_limit);
  auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  if (read_error) co_return Err{describe("answer from", endpoint, read_error)};

  // Shutdown errors are ignored because the answer is already complete.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, error);
  auto response = parser.release();
  co_return HttpResponse{response.result_int(), std::move(response.body())};
}

}  // namespace

// parse_bounded returns a discarded value on failure, which becomes the error text.
Result<nlohmann::json> HttpResponse::json() const {
  auto parsed = nw::json::parse_bounded(body);
  if (parsed.is_discarded()) return Err{"answer is not JSON"};
  return parsed;
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(Endpoint endpoint, std::string target) const {
  return send(std::move(endpoint), std::move(target), false, {});
}

asio::awaitable<Result<HttpResponse>> HttpClient::post_json(Endpoint endpoint, std::string target,
                                                            std::string json_body) const {
  return send(std::move(endpoint), std::move(target), true, std::move(json_body));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(Endpoint endpoint, std::string target, bool post,
                                                       std::string json_body) const {
  boost::system::error_code error;
  // Only literal addresses are accepted; a host name fails here without any look-up.
  auto address = asio::ip::make_address(endpoint.address, error);
  if (error) co_return Err{fmt::format("{} is not an IP address", endpoint.address)};

  // Several threads run the runner: the stream's deadline handler and its completions
  // must not run at once, so the stream and every step on it live on one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // The strand is both the stream's executor and where the coroutine runs, so every step of
  // exchange shares it.
  co_return co_await run_on(strand, exchange(strand, std::move(endpoint), address, std::move(target), post,
                                             std::move(json_body), timeout_, body_limit_));
}

}  // namespace nw::net
