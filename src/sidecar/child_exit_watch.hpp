#pragma once
// The health loop's pause between passes, cut short when the sidecar child dies, so a
// crashed sidecar is respawned at once instead of on the next tick.

#include <chrono>
#include <optional>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

namespace nw::sidecar {

// Waits `period`, or until our child `child` exits if that comes first. A child that
// has already exited when the pause begins (not reaped yet) does not shorten it, so a
// child that cannot be reaped never turns the loop into a busy one. Where the system
// cannot watch a process (no pidfd), this is a plain `period` wait.
boost::asio::awaitable<void> pause_or_child_exit(std::chrono::milliseconds period, std::optional<pid_t> child);

}  // namespace nw::sidecar
