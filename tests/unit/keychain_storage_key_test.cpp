/*
 * Tests the storage-key functions against FakeKeychain, a scripted Keychain that returns preset
 * results and logs each call in order. read_or_create_storage_key reads without interaction,
 * creates and stores a fresh 32-byte key when none is found, and turns locked or refused states
 * into "keychain interaction required". read_storage_key_with_prompt reads with interaction and
 * never creates. unlock_then_read_or_create_storage_key unlocks first, reads with interaction, and
 * adds a key only when that read finds none; the call log lets each test check the exact sequence.
 */
#include "platform/macos/keychain_storage_key.hpp"

#include <gtest/gtest.h>

namespace nw::platform {
namespace {

// A keychain that answers from a script and records what was asked of it, in order.
class FakeKeychain final : public Keychain {
 public:
  // Every read returns this value whatever the interaction flag, so tests set it before each call.
  KeychainRead next_read;
  // Add and unlock succeed by default: status Found with no error text.
  KeychainWrite add_result{KeychainStatus::Found, ""};
  KeychainUnlock unlock_result{KeychainStatus::Found, ""};
  std::vector<bool> reads_with_interaction;
  std::vector<std::vector<std::uint8_t>> added;
  std::vector<std::string> calls;  // "read", "prompting read", "add", "unlock"

  KeychainRead find_generic_password(const std::string& service, const std::string& account,
                                     bool allow_interaction) override {
    // Each read and write must name the same service and account; a mismatch fails the test, but
    // the call still returns its scripted result.
    EXPECT_EQ(service, "com.brightfen.nimbusward.desktop");
    EXPECT_EQ(account, "storage-key");
    reads_with_interaction.push_back(allow_interaction);
    calls.push_back(allow_interaction ? "prompting read" : "read");
    return next_read;
  }
  KeychainWrite add_generic_password(const std::string& service, const std::string& account,
                                     const std::vector<std::uint8_t>& data) override {
    EXPECT_EQ(service, "com.brightfen.nimbusward.desktop");
    EXPECT_EQ(account, "storage-key");
    added.push_back(data);
    calls.push_back("add");
    return add_result;
  }
  KeychainUnlock unlock_with_prompt() override {
    calls.push_back("unlock");
    return unlock_result;
  }
};

KeychainRead found(std::size_t length) {
  KeychainRead read;
  read.status = KeychainStatus::Found;
  // Byte i is i*7 cut to one byte, so byte 1 is 7 and byte 2 is 14; lengths other than 32 exercise
  // the size check.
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
  // Exactly one read is made, and it does not allow interaction.
  EXPECT_EQ(keychain.reads_with_interaction, std::vector<bool>{false});
  EXPECT_TRUE(keychain.added.empty());
}

TEST(StorageKey, MissingKeyIsCreatedFromTheRandomSourceAndStored) {
  FakeKeychain keychain;
  keychain.next_read = status(KeychainStatus::NotFound, "not found");
  // Both calls see NotFound, so each one creates and stores its own key.
  auto first = read_or_create_storage_key(keychain);
  auto second = read_or_create_storage_key(keychain);
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_EQ(keychain.added.size(), 2u);
  // The bytes stored are exactly the bytes returned.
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
  // No failing read leads to an add.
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
  // A random source that returns Err fails the call with its text after a prefix, before any add.
  auto no_random = read_or_create_storage_key(keychain, [](storage_key::Key&) -> Status { return Err{"ENOSYS"}; });
  ASSERT_FALSE(no_random.ok());
  EXPECT_EQ(no_random.error(), "no OS randomness: ENOSYS");
  EXPECT_TRUE(keychain.added.empty());

  // The read still finds nothing and randomness now works, so only the add fails.
  keychain.add_result = KeychainWrite{KeychainStatus::Failed, "read-only keychain"};
  auto not_stored = read_or_create_storage_key(keychain);
  ASSERT_FALSE(not_stored.ok());
  EXPECT_EQ(not_stored.error(), "Keychain write failed: read-only keychain");
}

TEST(StorageKey, AKeychainThatMustBeUnlockedToStoreNeedsTheUser) {
  FakeKeychain keychain;
  keychain.next_read = status(KeychainStatus::NotFound, "not found");
  // A write refused for either lock status gives the same message as a locked read.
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
  // Where a locked item shows, the read itself asks the user; nothing is unlocked first.
  EXPECT_EQ(keychain.calls, std::vector<std::string>{"prompting read"});

  // With prompting, NotFound is a plain read failure carrying the keychain's text, not a reason to
  // create a key.
  keychain.next_read = status(KeychainStatus::NotFound, "The specified item could not be found in the keychain.");
  auto missing = read_storage_key_with_prompt(keychain);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Keychain read failed: The specified item could not be found in the keychain.");
  EXPECT_TRUE(keychain.added.empty());

  keychain.next_read = found(31);
  EXPECT_EQ(read_storage_key_with_prompt(keychain).error(), "the Keychain storage key holds 31 bytes, expected 32");
}

// Where a locked keychain hides whether the item exists: unlock (asking the user), then
// read, and create only when the unlocked keychain has no item.
TEST(StorageKeyUnlockPrompt, UnlocksThenReadsAnExistingKeyAndWritesNothing) {
  FakeKeychain keychain;
  keychain.next_read = found(32);
  auto key = unlock_then_read_or_create_storage_key(keychain);
  ASSERT_TRUE(key.ok()) << key.error();
  // Byte 2 of the scripted key is 2*7.
  EXPECT_EQ(key.value()[2], 14);
  EXPECT_EQ(keychain.calls, (std::vector<std::string>{"unlock", "prompting read"}));
}

TEST(StorageKeyUnlockPrompt, UnlockedWithoutTheItemCreatesOneKey) {
  FakeKeychain keychain;
  keychain.next_read = status(KeychainStatus::NotFound, "The specified item could not be found in the keychain.");
  // The source fills byte i with 255 - i, so byte 0 is 255 and byte 31 is 224; this shows the key
  // is the source's output and is 32 bytes long.
  auto key = unlock_then_read_or_create_storage_key(keychain, [](storage_key::Key& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
    return ok_status();
  });
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(keychain.calls, (std::vector<std::string>{"unlock", "prompting read", "add"}));
  ASSERT_EQ(keychain.added.size(), 1u);
  EXPECT_EQ(keychain.added[0], std::vector<std::uint8_t>(key.value().begin(), key.value().end()));
  EXPECT_EQ(key.value()[0], 255);
  EXPECT_EQ(key.value()[31], 224);
}

TEST(StorageKeyUnlockPrompt, WithoutAKeychainForNewItemsAKeyElsewhereIsStillRead) {
  FakeKeychain keychain;
  // An unlock that reports NotFound does not stop the read, and a key found elsewhere is returned.
  keychain.unlock_result = {KeychainStatus::NotFound, "There is no default keyring."};
  keychain.next_read = found(32);
  auto key = unlock_then_read_or_create_storage_key(keychain);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(keychain.calls, (std::vector<std::string>{"unlock", "prompting read"}));
}

struct UnlockPromptCase {
  const char* name;
  KeychainUnlock unlock;
  KeychainRead read;
  KeychainWrite write;
  // When false, the test's random source returns Err.
  bool randomness;
  const char* error;
  // The expected call log; where it stops shows which step failed.
  std::vector<std::string> calls;
};
void PrintTo(const UnlockPromptCase& c, std::ostream* os) { *os << c.name; }

class StorageKeyUnlockPromptFailure : public ::testing::TestWithParam<UnlockPromptCase> {};

TEST_P(StorageKeyUnlockPromptFailure, ReportsTheCauseAndLeavesTheKeychainAsItWas) {
  const auto& c = GetParam();
  FakeKeychain keychain;
  keychain.unlock_result = c.unlock;
  keychain.next_read = c.read;
  keychain.add_result = c.write;
  auto key = unlock_then_read_or_create_storage_key(keychain, [&](storage_key::Key&) -> Status {
    if (c.randomness) return ok_status();
    return Err{"ENOSYS"};
  });
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), c.error);
  EXPECT_EQ(keychain.calls, c.calls);
}

// Shared scripted results: a missing item, a successful unlock and a successful write.
const KeychainRead kMissing = status(KeychainStatus::NotFound, "not found");
const KeychainUnlock kUnlocked{KeychainStatus::Found, ""};
const KeychainWrite kStored{KeychainStatus::Found, ""};

// Dismissed and NoService stop at the unlock and report a read failure. LockedAgainBeforeTheWrite
// and NoKeychainForNewItems show that here InteractionNotAllowed on the add is a plain write
// failure, while read_or_create_storage_key maps the same status to "keychain interaction
// required".
INSTANTIATE_TEST_SUITE_P(
    Outcomes, StorageKeyUnlockPromptFailure,
    ::testing::Values(
        UnlockPromptCase{"Dismissed", {KeychainStatus::AuthFailed, "The keychain was not unlocked."}, found(32), kStored,
                         true, "Keychain read failed: The keychain was not unlocked.", {"unlock"}},
        UnlockPromptCase{"NoService", {KeychainStatus::Failed, "no secrets service"}, kMissing, kStored, true,
                         "Keychain read failed: no secrets service", {"unlock"}},
        UnlockPromptCase{"Short", kUnlocked, found(31), kStored, true,
                         "the Keychain storage key holds 31 bytes, expected 32", {"unlock", "prompting read"}},
        UnlockPromptCase{"Long", kUnlocked, found(33), kStored, true,
                         "the Keychain storage key holds 33 bytes, expected 32", {"unlock", "prompting read"}},
        // The item sits in another keychain whose own dialog the user dismissed.
        UnlockPromptCase{"ItemStillLocked", kUnlocked,
                         status(KeychainStatus::AuthFailed, "The keychain was not unlocked."), kStored, true,
                         "Keychain read failed: The keychain was not unlocked.", {"unlock", "prompting read"}},
        UnlockPromptCase{"ReadFails", kUnlocked, status(KeychainStatus::Failed, "bus gone"), kStored, true,
                         "Keychain read failed: bus gone", {"unlock", "prompting read"}},
        UnlockPromptCase{"NoRandomness", kUnlocked, kMissing, kStored, false, "no OS randomness: ENOSYS",
                         {"unlock", "prompting read"}},
        // Locked again between the unlock and the write: asking once more is not this
        // read's business, so it is a plain write failure.
        UnlockPromptCase{"LockedAgainBeforeTheWrite", kUnlocked, kMissing,
                         {KeychainStatus::InteractionNotAllowed, "User interaction is not allowed."}, true,
                         "Keychain write failed: User interaction is not allowed.",
                         {"unlock", "prompting read", "add"}},
        UnlockPromptCase{"NoKeychainForNewItems", {KeychainStatus::NotFound, "There is no default keyring."}, kMissing,
                         {KeychainStatus::InteractionNotAllowed, "There is no default keyring."}, true,
                         "Keychain write failed: There is no default keyring.", {"unlock", "prompting read", "add"}},
        UnlockPromptCase{"WriteFails", kUnlocked, kMissing, {KeychainStatus::Failed, "disk full"}, true,
                         "Keychain write failed: disk full", {"unlock", "prompting read", "add"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nw::platform
