/*
 * Converts key bytes to lowercase hex and checks raw bytes against the key length. For example, 31
 * bytes from `name` give the error "name holds 31 bytes, expected 32".
 */
#include "storage_key.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace nw::storage_key {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (auto byte : bytes) {
    // The high nibble comes first, so a byte 0xa5 gives 'a' then '5'.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

Result<Key> from_bytes(std::string_view name, std::span<const std::uint8_t> bytes) {
  if (bytes.size() != kKeyLength) {
    return Err{fmt::format("{} holds {} bytes, expected 32", name, bytes.size())};
  }
  Key key;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace nw::storage_key
