// A braced temporary passed to an awaited coroutine must be destroyed exactly once.
// Some compilers destroy it twice when the coroutine frame is torn down; this test
// runs under AddressSanitizer, which reports the double free and fails the run.
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "net/endpoint.hpp"

namespace nw {
namespace {

namespace asio = boost::asio;

// Suspends once, so the argument lives in the frame across a resumption.
asio::awaitable<std::size_t> probe(net::Endpoint endpoint) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::milliseconds(0));
  co_await timer.async_wait(asio::use_awaitable);
  co_return endpoint.address.size() + endpoint.port;
}

asio::awaitable<std::size_t> probe_many(int rounds) {
  std::size_t total = 0;
  for (int i = 0; i < rounds; ++i) {
    total += co_await probe(net::Endpoint{std::string(40, 'x'), 1});
    if (!co_await probe(net::Endpoint{std::string(40, 'y'), 2})) co_return 0;
  }
  co_return total;
}

TEST(CoroutineTemporaries, BracedTemporaryArgumentsSurviveAnAwait) {
  asio::io_context io;
  auto result = asio::co_spawn(io, probe_many(100), asio::use_future);
  io.run();
  EXPECT_EQ(result.get(), 100u * 41u);
}

}  // namespace
}  // namespace nw
