#pragma once
// Launches of ChatGPT and of the sidecar pass through this gate, so that the way out
// of the process can close it and wait until no launch is half done: a process started
// after the exit path swept the process table would outlive the application.

#include <atomic>
#include <optional>

#include <signal.h>

namespace nw::platform {

class SpawnGate {
 public:
  // Held while a companion process is being started. While held, SIGTERM and SIGINT
  // are blocked on this thread, so their handler never waits for its own thread.
  class Pass {
   public:
    Pass(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    Pass& operator=(Pass&&) = delete;
    ~Pass();

   private:
    friend class SpawnGate;
    Pass(SpawnGate& gate, const sigset_t& saved_mask);
    SpawnGate* gate_;
    sigset_t saved_mask_;
  };

  // A pass, or nothing once the gate is closed (the application is on its way out).
  std::optional<Pass> enter();

  // Refuses new passes and waits up to `limit_ms` for the ones held to end.
  // Async-signal-safe: atomics and nanosleep only.
  void close_and_drain(int limit_ms) noexcept;
  bool closed() const noexcept { return closed_.load(); }
  // Tests only: opens a closed gate again.
  void reopen() noexcept { closed_.store(false); }

 private:
  std::atomic<bool> closed_{false};
  std::atomic<int> in_flight_{0};
};

// The one gate of this process.
SpawnGate& companion_spawns();

}  // namespace nw::platform
