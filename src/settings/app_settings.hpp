#pragma once
// The persisted settings record shared with the sidecar through settings.json.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace nw {

struct AppSettings {
  bool enabled = true;
  bool review = true;
  bool remember = true;
  bool revealInBubbles = false;  // the sidecar's; carried through unchanged
  bool launchAtLogin = true;
  bool toldTray = false;
  std::uint32_t totalRedacted = 0;
  std::uint32_t totalUncloaked = 0;
  std::uint32_t totalPrompts = 0;

  bool operator==(const AppSettings&) const = default;
  bool same_totals(const AppSettings& other) const {
    return totalRedacted == other.totalRedacted && totalUncloaked == other.totalUncloaked &&
           totalPrompts == other.totalPrompts;
  }
};

// Members in declaration order, as in the file and in every JSON form of the record.
void to_json(nlohmann::ordered_json& out, const AppSettings& settings);

// The file's exact text: two-space indentation, no newline after the closing brace.
std::string serialize_settings_file(const AppSettings& settings);

// Reads settings.json. Missing keys take their defaults and unknown keys are skipped;
// a duplicated key, a wrong type, a total outside 0..4294967295, malformed JSON or
// trailing non-whitespace make the whole document invalid.
Result<AppSettings> parse_settings_file(std::string_view text);

}  // namespace nw
