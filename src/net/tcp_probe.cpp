#include "net/tcp_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <fmt/format.h>

namespace nw::net {

namespace asio = boost::asio;

asio::awaitable<Status> tcp_connect(Endpoint endpoint, std::chrono::milliseconds timeout) {
  boost::system::error_code error;
  auto address = asio::ip::make_address(endpoint.address, error);
  if (error) co_return Err{fmt::format("{} is not an IP address", endpoint.address)};

  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(timeout);
  auto [connect_error] = co_await stream.async_connect(asio::ip::tcp::endpoint(address, endpoint.port),
                                                       asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    co_return Err{fmt::format("connect to {} failed: {}", endpoint.to_string(), connect_error.message())};
  }
  stream.socket().close(error);
  co_return ok_status();
}

}  // namespace nw::net
