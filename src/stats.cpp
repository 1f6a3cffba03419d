/*
 * Builds the stats payload from the settings totals, with the rank resolved from totalRedacted.
 * emit_if_changed sends "stats" when same_totals reports a difference, and "rank-up" when the tier
 * of the resolved rank changes.
 */
#include "stats.hpp"

namespace nw::stats {

void to_json(nlohmann::ordered_json& out, const StatsPayload& payload) {
  out = nlohmann::ordered_json{{"cloaked", payload.cloaked},
                               {"uncloaked", payload.uncloaked},
                               {"prompts", payload.prompts},
                               {"rank", payload.rank}};
}

StatsPayload payload_for(const AppSettings& settings) {
  return {settings.totalRedacted, settings.totalUncloaked, settings.totalPrompts,
          ranks::resolve(settings.totalRedacted)};
}

void emit_if_changed(const EmitEvent& emit, const AppSettings& previous, const AppSettings& current) {
  if (previous.same_totals(current)) return;
  const auto payload = payload_for(current);
  emit("stats", payload);
  // Only the tiers are compared, so a falling total that lowers the tier also sends rank-up.
  if (ranks::resolve(previous.totalRedacted).rank.tier != payload.rank.rank.tier) {
    emit("rank-up", payload.rank.rank);
  }
}

}  // namespace nw::stats
