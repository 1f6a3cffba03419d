#include "platform/macos/keychain_storage_key.hpp"

#include <gtest/gtest.h>

namespace nw::platform {
namespace {

// A keychain that answers reads from a script and records what was added.
class FakeKeychain final : public Keychain {
 public:
  KeychainRead next_read;
  KeychainWrite add_result{KeychainStatus::Found, ""};
  std::vector<bool> reads_with_interaction;
  std::vector<std::vector<std::uint8_t>> added;

  KeychainRead find_generic_password(const std::string& service, const std::string& account,
                                     bool allow_interaction) override {
    EXPECT_EQ(service, "com.brightfen.nimbusward.desktop");
    EXPECT_EQ(account, "storage-key");
    reads_with_interaction.push_back(allow_interaction);
    return next_read;
  }
  KeychainWrite add_generic_password(const std::string&, const std::string&,
                                     const std::vector<std::uint8_t>& data) override {
    added.push_back(data);
    return add_result;
  }
};

KeychainRead found(std::size_t length) {
  KeychainRead read;
  read.status = KeychainStatus::Found;
  for (std::size_t i = 0; i < length; ++i) read.data.push_back(static_cast<std::uint8_t>(i * 7));
  return read;
}

KeychainRead status(KeychainStatus code, std::string text) {
  KeychainRead read;
  read.status = code;
  read.error = std::move(text);
  return read;
}

TEST(StorageKey, ExistingKeyIsReadWithoutInteraction) {
  FakeKeychain keychain;
  keychain.next_read = found(32);
  auto key = read_or_create_storage_key(keychain);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(key.value()[1], 7);
  EXPECT_EQ(keychain.reads_with_interaction, std::vector<bool>{false});
  EXPECT_TRUE(keychain.added.empty());
}

TEST(StorageKey, MissingKeyIsCreatedFromTheRandomSourceAndStored) {
  FakeKeychain keychain;
  keychain.next_read = status(KeychainStatus::NotFound, "not found");
  auto first = read_or_create_storage_key(keychain);
  auto second = read_or_create_storage_key(keychain);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(keychain.added.size(), 2u);
  EXPECT_EQ(keychain.added[0], std::vector<std::uint8_t>(first.value().begin(), first.value().end()));
  EXPECT_NE(first.value(), second.value());  // 32 random bytes each time
}

struct Failure {
  const char* name;
  KeychainRead read;
  const char* error;
};
void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class StorageKeyFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(StorageKeyFailure, ReportsTheCauseAndWritesNothing) {
  FakeKeychain keychain;
  keychain.next_read = GetParam().read;
  auto key = read_or_create_storage_key(keychain);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), GetParam().error);
  EXPECT_TRUE(keychain.added.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, StorageKeyFailure,
    ::testing::Values(
        Failure{"Locked", status(KeychainStatus::InteractionNotAllowed, "no"), "keychain interaction required"},
        Failure{"AuthFailed", status(KeychainStatus::AuthFailed, "no"), "keychain interaction required"},
        Failure{"Other", status(KeychainStatus::Failed, "disk on fire"), "Keychain read failed: disk on fire"},
        Failure{"Short", found(31), "the Keychain storage key holds 31 bytes, expected 32"},
        Failure{"Long", found(33), "the Keychain storage key holds 33 bytes, expected 32"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StorageKey, RandomnessAndWriteFailuresAreNamed) {
  FakeKeychain keychain;
  keychain.next_read = status(KeychainStatus::NotFound, "not found");
  auto no_random = read_or_create_storage_key(keychain, [](storage_key::Key&) -> Status { return Err{"ENOSYS"}; });
  ASSERT_FALSE(no_random.ok());
  EXPECT_EQ(no_random.error(), "no OS randomness: ENOSYS");
  EXPECT_TRUE(keychain.added.empty());

  keychain.add_result = KeychainWrite{KeychainStatus::Failed, "read-only keychain"};
  auto not_stored = read_or_create_storage_key(keychain);
  ASSERT_FALSE(not_stored.ok());
  EXPECT_EQ(not_stored.error(), "Keychain write failed: read-only keychain");
}

TEST(StorageKey, AKeychainThatMustBeUnlockedToStoreNeedsTheUser) {
  FakeKeychain keychain;
  keychain.next_read = status(KeychainStatus::NotFound, "not found");
  for (auto refusal : {KeychainStatus::InteractionNotAllowed, KeychainStatus::AuthFailed}) {
    keychain.add_result = KeychainWrite{refusal, "locked"};
    auto key = read_or_create_storage_key(keychain);
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.error(), "keychain interaction required");
  }
}

TEST(StorageKeyPrompt, ReadsWithInteractionAndNeverCreates) {
  FakeKeychain keychain;
  keychain.next_read = found(32);
  EXPECT_TRUE(read_storage_key_with_prompt(keychain).ok());
  EXPECT_EQ(keychain.reads_with_interaction, std::vector<bool>{true});

  keychain.next_read = status(KeychainStatus::NotFound, "The specified item could not be found in the keychain.");
  auto missing = read_storage_key_with_prompt(keychain);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Keychain read failed: The specified item could not be found in the keychain.");
  EXPECT_TRUE(keychain.added.empty());

  keychain.next_read = found(31);
  EXPECT_EQ(read_storage_key_with_prompt(keychain).error(), "the Keychain storage key holds 31 bytes, expected 32");
}

}  // namespace
}  // namespace nw::platform
