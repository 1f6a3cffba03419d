#pragma once
// A listener for SIGTERM and SIGINT on the task runner. The raw handler installed at
// start and on every run event normally takes these signals first; the listener acts
// only for a signal that arrives while its own registration is the latest.

#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "shell/shell.hpp"

namespace nw::app {

// Returns when either listener has received its signal.
boost::asio::awaitable<void> wait_for_quit_signal(boost::asio::signal_set& terminate,
                                                  boost::asio::signal_set& interrupt);

// Starts the listener; on a signal it logs and runs `leave` (by default the kill path
// that ends the process with status 0).
void spawn_quit_signals(shell::Shell& shell, std::function<void()> leave = {});

}  // namespace nw::app
