#pragma once
// Announces changes of the running totals ("stats") and of the rank ("rank-up").

#include <cstdint>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ranks.hpp"
#include "settings/app_settings.hpp"

namespace nw {

// Sends a named event with its payload to every window; failures are the sender's to ignore.
using EmitEvent = std::function<void(std::string_view name, const nlohmann::ordered_json& payload)>;

namespace stats {

struct StatsPayload {
  std::uint32_t cloaked;
  std::uint32_t uncloaked;
  std::uint32_t prompts;
  ranks::Resolved rank;
};

void to_json(nlohmann::ordered_json& out, const StatsPayload& payload);

StatsPayload payload_for(const AppSettings& settings);

// Emits "stats" when any total differs, then "rank-up" with the new row when the tier
// changed in either direction.
void emit_if_changed(const EmitEvent& emit, const AppSettings& previous, const AppSettings& current);

}  // namespace stats
}  // namespace nw
