#pragma once
// The bookkeeping that keeps ChatGPT restarts rare: the settle window after a
// relaunch, the back-off after failures, and the lock a relaunch holds throughout.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "chatgpt/supervision_timing.hpp"

namespace nw::chatgpt {

struct Relaunch {
  using TimePoint = SupervisionTiming::Clock::time_point;

  std::optional<TimePoint> not_before;  // no relaunch before this (back-off)
  std::optional<TimePoint> started;     // the last relaunch that succeeded
  std::uint32_t attempts = 0;           // failed or unattached relaunches in a row, saturating
  bool armed = false;                   // the port came up; waiting for the sidecar to attach

  void reset() { *this = Relaunch{}; }
  bool started_within(TimePoint now, std::chrono::milliseconds span) const {
    return started && now - *started < span;
  }
  // False while a restart settles or the back-off runs.
  bool may_attempt(TimePoint now, const SupervisionTiming& timing) const;
  // The relaunch brought the port up but the sidecar did not attach in time.
  void armed_pending(TimePoint now, const SupervisionTiming& timing);
  // The relaunch failed or the port never showed ChatGPT's page.
  void failed(TimePoint now, const SupervisionTiming& timing);
};

// 30, 60, 120, 240, then 300 s for `attempts` 1, 2, 3, 4, 5 and more.
std::chrono::milliseconds backoff_delay(std::uint32_t attempts, const SupervisionTiming& timing);

// Held by a relaunch across its waits; everyone else only tries it and skips their
// change when it is busy, so nobody ever waits for it. A guard may be released on
// any thread.
class RelaunchLock {
 public:
  class Guard {
   public:
    explicit Guard(RelaunchLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->busy_.store(false, std::memory_order_release);
    }
    Relaunch& operator*() const { return lock_->relaunch_; }
    Relaunch* operator->() const { return &lock_->relaunch_; }

   private:
    RelaunchLock* lock_;
  };

  std::optional<Guard> try_lock() {
    if (busy_.exchange(true, std::memory_order_acquire)) return std::nullopt;
    return std::optional<Guard>(std::in_place, *this);
  }

 private:
  std::atomic<bool> busy_{false};
  Relaunch relaunch_;
};

}  // namespace nw::chatgpt
