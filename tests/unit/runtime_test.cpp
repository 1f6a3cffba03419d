/*
 * Checks that Runtime::block_on drives a coroutine to its result, that run_blocking moves work
 * onto a separate pool thread and returns to the caller, and that an exception thrown in the
 * coroutine is rethrown from block_on.
 */
#include "net/runtime.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace nw::net {
namespace {

TEST(Runtime, BlockingWorkRunsOnItsOwnPoolAndResumesTheCaller) {
  Runtime runtime(1, 1);
  auto task = [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
    const auto runner_thread = std::this_thread::get_id();
    const auto worker_thread = co_await run_blocking(runtime.blocking_pool(), [] { return std::this_thread::get_id(); });
    co_return std::pair{runner_thread, worker_thread};
  };
  auto [runner_thread, worker_thread] = runtime.block_on(task());
  EXPECT_NE(runner_thread, worker_thread);
  EXPECT_NE(worker_thread, std::this_thread::get_id());
}

TEST(Runtime, ExceptionsOfATaskReachItsFuture) {
  Runtime runtime(1, 1);
  auto failing = []() -> asio::awaitable<int> {
    throw std::runtime_error("task failed");
    // The unreachable co_return makes the lambda a coroutine; without it the throw would happen
    // when failing() is called, not inside block_on.
    co_return 0;
  };
  EXPECT_THROW(runtime.block_on(failing()), std::runtime_error);
}

}  // namespace
}  // namespace nw::net
