#pragma once
// The asynchronous task runner: one io_context served by a small thread pool for
// coroutines and timers, and a separate pool for blocking work (external programs,
// file locks) so it never stalls the loops.

#include <cstddef>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace nw::net {

namespace asio = boost::asio;

class Runtime {
 public:
  explicit Runtime(std::size_t worker_threads = 2, std::size_t blocking_threads = 2);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Runs `task` on the runner and waits for its result (for set-up code and tests;
  // never call it from a runner thread).
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return spawn(std::move(task)).get();
  }

  // Starts `task` on the runner; the future yields its result (or rethrows its exception).
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    // co_spawn's future wants a default-constructible result, which Result<T> is not.
    auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto optional_result = asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future);
    return std::async(std::launch::deferred, [f = std::move(optional_result)]() mutable {
      return std::move(*f.get());
    });
  }

  // Stops the runner and joins its threads; pending work is abandoned.
  void stop();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Runs `work` on the blocking pool and resumes the caller with its result.
template <class Work>
auto run_blocking(asio::thread_pool& pool, Work work) -> asio::awaitable<std::invoke_result_t<Work>> {
  using R = std::invoke_result_t<Work>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::co_spawn(
        pool.get_executor(), [work = std::move(work)]() mutable -> asio::awaitable<void> {
          work();
          co_return;
        },
        asio::use_awaitable);
  } else {
    // co_spawn wants a default-constructible result, which Result<T> is not.
    auto result = co_await asio::co_spawn(
        pool.get_executor(),
        [work = std::move(work)]() mutable -> asio::awaitable<std::optional<R>> { co_return work(); },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

// Runs `task` on `executor` (a strand, as a rule) and resumes the caller with its result.
// `task` must not have been started yet.
template <class T, class Executor>
auto run_on(Executor executor, asio::awaitable<T> task) -> asio::awaitable<T> {
  // co_spawn wants a default-constructible result, which Result<T> is not.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto result = co_await asio::co_spawn(std::move(executor), wrapped(std::move(task)), asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace nw::net
