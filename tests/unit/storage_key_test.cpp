/*
 * Tests the storage-key helpers. to_hex renders each byte as two lowercase hex digits. from_bytes
 * yields a key only for exactly 32 bytes; otherwise it returns an error naming the given source
 * and the actual count.
 */
#include "storage_key.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace nw::storage_key {
namespace {

TEST(StorageKeyHex, TwoLowercaseDigitsPerByte) {
  const std::vector<std::uint8_t> bytes{0, 15, 255};
  EXPECT_EQ(to_hex(bytes), "000fff");
  const std::vector<std::uint8_t> mixed{0xAB, 0x10, 0x9c};
  EXPECT_EQ(to_hex(mixed), "ab109c");
}

TEST(StorageKeyFromBytes, AcceptsExactlyThirtyTwoBytes) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  auto key = from_bytes("test", bytes);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(to_hex(key.value()).size(), 64u);
  // Byte i was set to i, so the last byte reads 31, showing order is kept.
  EXPECT_EQ(key.value()[31], 31);
}

class WrongLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WrongLength, NamesTheSourceAndTheCount) {
  std::vector<std::uint8_t> bytes(GetParam());
  auto key = from_bytes("the Keychain storage key", bytes);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "the Keychain storage key holds " + std::to_string(GetParam()) + " bytes, expected 32");
}

INSTANTIATE_TEST_SUITE_P(Lengths, WrongLength, ::testing::Values(0u, 31u, 33u));

}  // namespace
}  // namespace nw::storage_key
