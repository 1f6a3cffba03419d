#pragma once
// The nine-step rank ladder that the cloaked total climbs.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nw::ranks {

struct Rank {
  std::uint32_t tier;
  std::string_view name;
  std::uint32_t threshold;
  std::uint32_t ring0;   // 0xRRGGBB, sent as a decimal number
  std::uint32_t ring1;
  std::uint32_t accent;

  bool operator==(const Rank&) const = default;
};

// The rank of a cloaked total and the way to the next one.
struct Resolved {
  Rank rank;
  std::uint64_t index;
  std::optional<Rank> next;  // absent at the top
  double progress;
  std::uint32_t remaining;
  bool isMax;
  std::uint32_t total;
};

inline constexpr std::array<Rank, 9> kLadder{{
    {1, "Initiate", 0, 0x9CA3AF, 0x6B7280, 0x94A3B8},
    {2, "Apprentice Cloaker", 10, 0xF59E0B, 0xB45309, 0xD97706},
    {3, "Shadow Adept", 50, 0xE2E8F0, 0x94A3B8, 0xCBD5E1},
    {4, "Phantom Agent", 150, 0xFDE68A, 0xB8860B, 0xF59E0B},
    {5, "Cipher Sentinel", 400, 0x5EEAD4, 0x0D7377, 0x14B8A6},
    {6, "Master of Disguise", 1000, 0xC4B5FD, 0x7C3AED, 0x8B5CF6},
    {7, "007 Level Cloaking", 2500, 0x93C5FD, 0x1D4ED8, 0x3B82F6},
    {8, "Cloak Grandmaster", 6000, 0xFCA5A5, 0xB91C1C, 0xEF4444},
    {9, "Privacy Legend", 15000, 0xFCD34D, 0xF472B6, 0xF59E0B},
}};

Resolved resolve(std::uint32_t total);

void to_json(nlohmann::ordered_json& out, const Rank& rank);
void to_json(nlohmann::ordered_json& out, const Resolved& resolved);

}  // namespace nw::ranks
