#pragma once
// The health loop's pause between passes, cut short when the sidecar child dies, so a
// crashed sidecar is respawned at once instead of on the next tick.

#include <chrono>
#include <optional>

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

namespace nw::sidecar {

// Waits `period`, or until our child `child` has exited if that comes first (at once
// when it is dead already but not reaped yet). True when the child's exit ended the
// pause. Where the system cannot watch a process (no pidfd), a plain `period` wait.
boost::asio::awaitable<bool> pause_or_child_exit(std::chrono::milliseconds period, std::optional<pid_t> child);

}  // namespace nw::sidecar
