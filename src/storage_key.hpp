#pragma once
// The sidecar's 32-byte storage key and its text form (64 lowercase hex digits).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace nw::storage_key {

inline constexpr std::size_t kKeyLength = 32;
using Key = std::array<std::uint8_t, kKeyLength>;

std::string to_hex(std::span<const std::uint8_t> bytes);

// Checks that `bytes` is exactly one key long; `name` says where the bytes came from.
Result<Key> from_bytes(std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace nw::storage_key
