#pragma once
// Launches of ChatGPT and of the sidecar pass through this gate, so that the way out
// of the process can close it and wait until no launch is half done: a process started
// after the exit path swept the process table would outlive the application.

#include <atomic>
#include <optional>

#include <signal.h>

namespace nw::platform {

// The signals whose handler ends the process through the gate (the handler is
// kill_companions_and_exit).
inline constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};

class SpawnGate {
 public:
  // Held while a companion process is being started. While held, the quit signals are
  // blocked on this thread, so their handler never waits for its own thread: one that
  // arrives meanwhile is delivered when the pass is given back.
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

  // Refuses new passes and waits up to `limit_ms` for the ones held to end; false when
  // some were still held at the limit. Async-signal-safe: atomics and nanosleep only.
  bool close_and_drain(int limit_ms) noexcept;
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
