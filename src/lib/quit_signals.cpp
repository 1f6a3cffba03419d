/*
 * Listens for SIGTERM and SIGINT on the shell's task runner and runs a leave action on whichever
 * arrives first. spawn_quit_signals registers both signal sets, then hands them to a detached
 * task. That task waits on either set, logs, and calls leave once.
 */
#include "lib/quit_signals.hpp"

#include <csignal>
#include <memory>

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

// The task shares ownership of both sets, so their registrations and waits last as long as it
// does.
asio::awaitable<void> wait_then_leave(std::shared_ptr<asio::signal_set> terminate,
                                      std::shared_ptr<asio::signal_set> interrupt, std::function<void()> leave) {
  co_await wait_for_quit_signal(*terminate, *interrupt);
  log::app().info("quit signal received - closing ChatGPT with NimbusWard");
  leave();
}

}  // namespace

asio::awaitable<void> wait_for_quit_signal(asio::signal_set& terminate, asio::signal_set& interrupt) {
  // as_tuple turns the cancelled wait's error into a value rather than an exception.
  constexpr auto no_throw = asio::as_tuple(asio::use_awaitable);
  // Whichever completes first; the other wait is cancelled.
  (void)co_await (terminate.async_wait(no_throw) || interrupt.async_wait(no_throw));
}

void spawn_quit_signals(shell::Shell& shell, std::function<void()> leave) {
  if (!leave) leave = [] { platform::exit_for_macos_shutdown(/*session=*/false); };
  // Registered here rather than in the task, so that the raw handler installed right
  // after this call is reliably the latest registration.
  const auto executor = shell.runtime().executor();
  boost::system::error_code error;
  auto terminate = std::make_shared<asio::signal_set>(executor);
  // If SIGTERM cannot be added, nothing listens at all, not even for SIGINT.
  if (terminate->add(SIGTERM, error); error) {
    log::app().warn("could not listen for SIGTERM: {}", error.message());
    return;
  }
  auto interrupt = std::make_shared<asio::signal_set>(executor);
  // If this fails, terminate is released on return, so SIGTERM goes unheard as well.
  if (interrupt->add(SIGINT, error); error) {
    log::app().warn("could not listen for SIGINT: {}", error.message());
    return;
  }
  asio::co_spawn(executor, wait_then_leave(std::move(terminate), std::move(interrupt), std::move(leave)),
                 asio::detached);
}

}  // namespace nw::app
