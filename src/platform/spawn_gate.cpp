#include "platform/spawn_gate.hpp"

#include <pthread.h>
#include <time.h>

namespace nw::platform {

namespace {

// Blocks every signal that takes the way out on this thread; gives the mask to restore.
sigset_t block_quit_signals() {
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  for (int quit_signal : kQuitSignals) sigaddset(&quit_signals, quit_signal);
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &quit_signals, &saved);
  return saved;
}

}  // namespace

SpawnGate::Pass::Pass(SpawnGate& gate, const sigset_t& saved_mask) : gate_(&gate), saved_mask_(saved_mask) {}

SpawnGate::Pass::Pass(Pass&& other) noexcept : gate_(other.gate_), saved_mask_(other.saved_mask_) {
  other.gate_ = nullptr;
}

SpawnGate::Pass::~Pass() {
  if (gate_ == nullptr) return;
  gate_->in_flight_.fetch_sub(1);
  // A signal that arrived meanwhile is delivered here, with the launch complete.
  pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

std::optional<SpawnGate::Pass> SpawnGate::enter() {
  // Blocked first, so the handler cannot interrupt this thread while it holds a pass.
  const sigset_t saved = block_quit_signals();
  // Counted before the check: either the closer sees this launch and waits for it, or
  // this launch sees the gate closed.
  in_flight_.fetch_add(1);
  if (closed_.load()) {
    in_flight_.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return std::nullopt;
  }
  return Pass(*this, saved);
}

bool SpawnGate::close_and_drain(int limit_ms) noexcept {
  closed_.store(true);
  // By the clock: a signal that cuts a sleep short must not shorten the wait.
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline_ns = now.tv_sec * 1'000'000'000LL + now.tv_nsec + limit_ms * 1'000'000LL;
  const timespec step{0, 5'000'000};
  while (in_flight_.load() > 0) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec * 1'000'000'000LL + now.tv_nsec >= deadline_ns) return false;
    nanosleep(&step, nullptr);
  }
  return true;
}

SpawnGate& companion_spawns() {
  static SpawnGate gate;
  return gate;
}

}  // namespace nw::platform
