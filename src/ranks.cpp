/*
 * Maps a cloaked total onto the kLadder rank ladder and writes ranks and results as ordered JSON.
 */
#include "ranks.hpp"

#include <algorithm>

namespace nw::ranks {

Resolved resolve(std::uint32_t total) {
  // The last row whose threshold is at most the total (row 0 has threshold 0).
  auto above = std::upper_bound(kLadder.begin(), kLadder.end(), total,
                                [](std::uint32_t t, const Rank& row) { return t < row.threshold; });
  // upper_bound finds the first row whose threshold exceeds the total, and the row before it is
  // the rank. Row 0 has threshold 0, so the result is never begin and the subtraction cannot
  // underflow. For total 60 it points at row 3 (threshold 150), giving index 2, Shadow Adept.
  const auto index = static_cast<std::size_t>(above - kLadder.begin()) - 1;
  const Rank& rank = kLadder[index];

  // At the top row there is no next rank, so progress is 1.0 and remaining is 0.
  if (index + 1 == kLadder.size()) {
    return Resolved{rank, index, std::nullopt, 1.0, 0, true, total};
  }
  const Rank& next = kLadder[index + 1];
  const auto lower = rank.threshold;
  const auto upper = next.threshold;
  // For total 60 this gives (60-50)/(150-50) = 0.1 and remaining 90; the upper > lower guard
  // avoids dividing by zero.
  double progress = upper > lower ? std::min(1.0, double(total - lower) / double(upper - lower)) : 1.0;
  std::uint32_t remaining = upper > total ? upper - total : 0;
  return Resolved{rank, index, next, progress, remaining, false, total};
}

void to_json(nlohmann::ordered_json& out, const Rank& rank) {
  out = nlohmann::ordered_json{{"tier", rank.tier},   {"name", rank.name},   {"threshold", rank.threshold},
                               {"ring0", rank.ring0}, {"ring1", rank.ring1}, {"accent", rank.accent}};
}

void to_json(nlohmann::ordered_json& out, const Resolved& resolved) {
  out = nlohmann::ordered_json::object();
  out["rank"] = resolved.rank;
  out["index"] = resolved.index;
  if (resolved.next) out["next"] = *resolved.next;
  out["progress"] = resolved.progress;
  out["remaining"] = resolved.remaining;
  out["isMax"] = resolved.isMax;
  out["total"] = resolved.total;
}

}  // namespace nw::ranks
