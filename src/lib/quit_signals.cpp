#include "lib/quit_signals.hpp"

#include <csignal>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.hpp"
#include "net/runtime.hpp"
#include "platform/macos/session_exit.hpp"

namespace nw::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

asio::awaitable<void> listen_for_quit_signals(std::function<void()> leave) {
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code error;
  asio::signal_set terminate(executor);
  if (terminate.add(SIGTERM, error); error) {
    log::app().warn("could not listen for SIGTERM: {}", error.message());
    co_return;
  }
  asio::signal_set interrupt(executor);
  if (interrupt.add(SIGINT, error); error) {
    log::app().warn("could not listen for SIGINT: {}", error.message());
    co_return;
  }
  co_await wait_for_quit_signal(terminate, interrupt);
  log::app().info("quit signal received - closing ChatGPT with NimbusWard");
  leave();
}

}  // namespace

asio::awaitable<void> wait_for_quit_signal(asio::signal_set& terminate, asio::signal_set& interrupt) {
  constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
  // Whichever completes first; the other wait is cancelled.
  (void)co_await (terminate.async_wait(no_throw) || interrupt.async_wait(no_throw));
}

void spawn_quit_signals(shell::Shell& shell, std::function<void()> leave) {
  if (!leave) leave = [] { platform::exit_for_macos_shutdown(/*session=*/false); };
  asio::co_spawn(shell.runtime().executor(), listen_for_quit_signals(std::move(leave)), asio::detached);
}

}  // namespace nw::app
