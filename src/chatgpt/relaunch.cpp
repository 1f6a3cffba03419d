#include "chatgpt/relaunch.hpp"

#include <algorithm>
#include <limits>

#include "base/logging.hpp"

namespace nw::chatgpt {

namespace {

void count_attempt(Relaunch& relaunch, Relaunch::TimePoint now, const SupervisionTiming& timing) {
  if (relaunch.attempts < std::numeric_limits<std::uint32_t>::max()) ++relaunch.attempts;
  relaunch.not_before = now + backoff_delay(relaunch.attempts, timing);
}

long long whole_seconds(std::chrono::milliseconds span) {
  return std::chrono::duration_cast<std::chrono::seconds>(span).count();
}

}  // namespace

std::chrono::milliseconds backoff_delay(std::uint32_t attempts, const SupervisionTiming& timing) {
  const std::uint32_t exponent = std::min<std::uint32_t>(attempts - 1, 4);  // attempts 0 wraps: exponent 4
  return std::min(timing.backoff_base * (1 << exponent), timing.backoff_cap);
}

bool Relaunch::may_attempt(TimePoint now, const SupervisionTiming& timing) const {
  if (started_within(now, timing.settle)) return false;
  return !not_before || now >= *not_before;
}

void Relaunch::armed_pending(TimePoint now, const SupervisionTiming& timing) {
  armed = true;
  count_attempt(*this, now, timing);
  const auto quiet = std::max(backoff_delay(attempts, timing), timing.settle);
  log::chatgpt().info(
      "ChatGPT is up with the debug port; waiting for NimbusWard to attach (attempt {}, no restart for {}s)", attempts,
      whole_seconds(quiet));
}

void Relaunch::failed(TimePoint now, const SupervisionTiming& timing) {
  count_attempt(*this, now, timing);
  log::chatgpt().warn("ChatGPT did not expose the debug port (attempt {}); next try in {}s", attempts,
                      whole_seconds(backoff_delay(attempts, timing)));
}

}  // namespace nw::chatgpt
