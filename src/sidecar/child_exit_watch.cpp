#include "sidecar/child_exit_watch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#if defined(__linux__)
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#endif

namespace nw::sidecar {

namespace asio = boost::asio;

namespace {

#if defined(__linux__) && defined(SYS_pidfd_open)
// A descriptor that becomes readable when `pid` exits; -1 when that cannot be had.
int open_process_watch(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

bool has_exited(int pidfd) {
  pollfd ready{pidfd, POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0;
}
#endif

}  // namespace

asio::awaitable<bool> pause_or_child_exit(std::chrono::milliseconds period, std::optional<pid_t> child) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor, period);
#if defined(__linux__) && defined(SYS_pidfd_open)
  const int fd = child ? open_process_watch(*child) : -1;
  if (fd >= 0) {
    using namespace asio::experimental::awaitable_operators;
    if (has_exited(fd)) {
      ::close(fd);
      co_return true;
    }
    asio::posix::stream_descriptor exit_watch(executor);
    boost::system::error_code error;
    exit_watch.assign(fd, error);  // from here on it owns and closes fd
    if (error) {
      ::close(fd);
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return false;
    }
    // Whichever ends first cancels the other; a cancelled wait is not an error here.
    auto ended = co_await (pause.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                           exit_watch.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable)));
    co_return ended.index() == 1;
  }
#else
  (void)child;
#endif
  (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return false;
}

}  // namespace nw::sidecar
