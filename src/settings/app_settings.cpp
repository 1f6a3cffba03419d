/*
 * Converts AppSettings to and from the JSON settings file. Both directions walk the same two
 * member-pointer tables: kSwitches for booleans and kTotals for 32-bit counters. A new field
 * therefore needs only a table row to be both written and read. Parsing is lenient about presence,
 * since a missing key keeps the AppSettings default. It is strict about types: one key of the
 * wrong type fails the whole file.
 */
#include "settings/app_settings.hpp"

#include <limits>

#include "base/json_strict.hpp"

namespace nw {
namespace {

// One row per member, in declaration order; reading and writing both walk this table.
struct BoolField {
  const char* key;
  bool AppSettings::*member;
};
struct TotalField {
  const char* key;
  std::uint32_t AppSettings::*member;
};

constexpr BoolField kSwitches[] = {
    {"enabled", &AppSettings::enabled},         {"review", &AppSettings::review},
    {"remember", &AppSettings::remember},       {"revealInBubbles", &AppSettings::revealInBubbles},
    {"launchAtLogin", &AppSettings::launchAtLogin}, {"toldTray", &AppSettings::toldTray},
};
constexpr TotalField kTotals[] = {
    {"totalRedacted", &AppSettings::totalRedacted},
    {"totalUncloaked", &AppSettings::totalUncloaked},
    {"totalPrompts", &AppSettings::totalPrompts},
};

Result<std::uint32_t> read_total(const nlohmann::json& value, const char* key) {
  // Negative numbers parse as signed and fractions as floats, so only the
  // unsigned kind can hold a valid total.
  if (!value.is_number_unsigned()) return Err{std::string(key) + " is not an unsigned integer"};
  // After the unsigned check the value fits in uint64. The range check rejects values such as
  // 4294967296, which the cast would otherwise wrap to 0.
  auto number = value.get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint32_t>::max()) {
    return Err{std::string(key) + " is above 4294967295"};
  }
  return static_cast<std::uint32_t>(number);
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const AppSettings& settings) {
  out = nlohmann::ordered_json::object();
  // Keys come out in table order, because ordered_json keeps insertion order.
  for (const auto& field : kSwitches) out[field.key] = settings.*field.member;
  for (const auto& field : kTotals) out[field.key] = settings.*field.member;
}

std::string serialize_settings_file(const AppSettings& settings) {
  return nlohmann::ordered_json(settings).dump(2);
}

Result<AppSettings> parse_settings_file(std::string_view text) {
  auto document = json::parse_strict(text);
  if (!document) return Err{document.error()};
  const auto& object = document.value();
  if (!object.is_object()) return Err{"settings are not a JSON object"};

  AppSettings settings;
  for (const auto& field : kSwitches) {
    auto found = object.find(field.key);
    // Only table keys are looked up, so any other key in the file is ignored.
    if (found == object.end()) continue;
    if (!found->is_boolean()) return Err{std::string(field.key) + " is not a boolean"};
    settings.*field.member = found->get<bool>();
  }
  for (const auto& field : kTotals) {
    auto found = object.find(field.key);
    if (found == object.end()) continue;
    auto total = read_total(*found, field.key);
    if (!total) return Err{total.error()};
    settings.*field.member = total.value();
  }
  return settings;
}

}  // namespace nw
