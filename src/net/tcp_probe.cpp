/*
 * Probes reachability. tcp_connect parses the literal address, then runs connect_on on a new
 * strand of the caller's executor. There a deadline-bound connect either fails with a message or
 * opens and is closed straight away.
 */
#include "net/tcp_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

#include "net/runtime.hpp"

namespace nw::net {

namespace asio = boost::asio;

namespace {

asio::awaitable<Status> connect_on(asio::strand<asio::any_io_executor> strand, Endpoint endpoint,
                                   asio::ip::address address, std::chrono::milliseconds timeout) {
  boost::beast::tcp_stream stream(std::move(strand));
  // When the deadline passes first, the connect is cancelled and reported as a failure.
  stream.expires_after(timeout);
  auto [connect_error] = co_await stream.async_connect(asio::ip::tcp::endpoint(address, endpoint.port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    co_return Err{fmt::format("connect to {} failed: {}", endpoint.to_string(), connect_error.message())};
  }
  boost::system::error_code ignored;
  // Close errors are ignored, since reaching the port is all the probe reports.
  stream.socket().close(ignored);
  co_return ok_status();
}

}  // namespace

asio::awaitable<Status> tcp_connect(Endpoint endpoint, std::chrono::milliseconds timeout) {
  boost::system::error_code error;
  auto address = asio::ip::make_address(endpoint.address, error);
  // A host name fails here; no name look-up is done.
  if (error) co_return Err{fmt::format("{} is not an IP address", endpoint.address)};

  // The deadline handler and the connect's completion must not run at once on the
  // runner's threads: the stream and the coroutine that drives it share one strand.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await run_on(strand, connect_on(strand, std::move(endpoint), address, timeout));
}

}  // namespace nw::net
