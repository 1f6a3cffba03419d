// The storage key against a real Secret Service: the gnome-keyring that
// scripts/with-test-session.sh starts on the test session's private bus, its default
// collection unlocked. Every test leaves it unlocked, with the session's password and
// without the items it made, so the tests can run again in the same session.
//
// Where a test needs the user, a thread plays that part at the unlock dialog the service
// shows on the session's display, with the keyboard (through XTEST).
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "child_process.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/macos/keychain_storage_key.hpp"
#include "platform/secret_service_keychain.hpp"
#include "temp_dir.hpp"
// Last: it brings Xlib, whose macros (Status, None, Bool) would rename what the headers
// above declare.
#include "session_keyring.hpp"

namespace nw::platform {
namespace {

using namespace std::chrono_literals;
using test::Answer;
using test::count_items;
using test::dialog_shown;
using test::kTypedPassword;
using test::kUnlockDialogTitle;
using test::remove_item;
using test::SessionKeyring;
using test::User;

// Runs `work` on a thread of its own and waits at most `limit`: a call stuck on an unlock
// dialog that nobody answers fails the test instead of hanging it (its thread is left).
template <typename T, typename Work>
std::optional<T> within(std::chrono::seconds limit, Work work) {
  auto result = std::make_shared<std::promise<T>>();
  auto future = result->get_future();
  std::thread([result, work = std::move(work)]() mutable { result->set_value(work()); }).detach();
  if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

class SecretServiceStorageKey : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(keyring_.prepare(), "");
    remove_item(kStorageKeyService, kStorageKeyAccount);
  }
  void TearDown() override {
    EXPECT_EQ(keyring_.restore(), "");
    remove_item(kStorageKeyService, kStorageKeyAccount);
    remove_item(kStorageKeyService, unique_account_);
  }

  // Locks the keyring and checks that nobody could read the key now.
  void lock() {
    ASSERT_EQ(keyring_.lock(), "");
    SecretServiceKeychain keychain;
    const auto read = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false);
    ASSERT_TRUE(read.status == KeychainStatus::InteractionNotAllowed || read.status == KeychainStatus::NotFound)
        << read.error;
  }

  // The application's two look-ups, as set-up and its "keychain-key" thread make them.
  std::optional<Result<storage_key::Key>> silent_start() {
    return within<Result<storage_key::Key>>(10s, [platform = platform_, dir = dir_.path()] {
      return platform->storage_key(dir);
    });
  }
  std::optional<Result<storage_key::Key>> prompt_answered_with(Answer answer) {
    // The service shows one dialog at a time: one still closing turns the next away.
    EXPECT_TRUE(test::eventually([] { return !dialog_shown(kUnlockDialogTitle); }, 10s));
    EXPECT_EQ(keyring_.start_prompter(), "");
    User user(keyring_, answer);
    auto key = within<Result<storage_key::Key>>(30s, [platform = platform_, dir = dir_.path()] {
      return platform->storage_key_prompt(dir);
    });
    EXPECT_EQ(user.trouble(), "");
    return key;
  }

  std::vector<std::uint8_t> stored_bytes() {
    SecretServiceKeychain keychain;
    return keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false).data;
  }

  SessionKeyring keyring_;
  test::TempDir dir_;
  std::shared_ptr<LinuxPlatform> platform_ = make_linux_platform();
  // An account no other run uses.
  const std::string unique_account_ =
      "storage-key-test-" + std::to_string(::getpid()) + "-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
};

TEST_F(SecretServiceStorageKey, CreatedOnceThenReadBackThenLockedNeedsTheUser) {
  SecretServiceKeychain keychain;
  const auto before = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false);
  ASSERT_EQ(before.status, KeychainStatus::NotFound) << before.error;

  auto created = read_or_create_storage_key(keychain);
  ASSERT_TRUE(created.ok()) << created.error();
  auto read_again = read_or_create_storage_key(keychain);
  ASSERT_TRUE(read_again.ok()) << read_again.error();
  EXPECT_EQ(read_again.value(), created.value());
  auto stored = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, false);
  EXPECT_EQ(stored.data.size(), 32u);

  ASSERT_EQ(keyring_.lock(), "");
  auto locked = within<Result<storage_key::Key>>(10s, [] {
    SecretServiceKeychain keychain;
    return read_or_create_storage_key(keychain);
  });
  ASSERT_TRUE(locked.has_value()) << "the read without interaction waited for the user";
  ASSERT_FALSE(locked->ok());
  EXPECT_EQ(locked->error(), "keychain interaction required");
}

TEST_F(SecretServiceStorageKey, LockedCollectionWithoutTheKeyNeedsTheUserAndGetsNothingNew) {
  ASSERT_EQ(keyring_.lock(), "");

  auto key = within<Result<storage_key::Key>>(10s, [] {
    SecretServiceKeychain keychain;
    return read_or_create_storage_key(keychain);
  });
  ASSERT_TRUE(key.has_value()) << "creating the key raised an unlock dialog";
  ASSERT_FALSE(key->ok());
  EXPECT_EQ(key->error(), "keychain interaction required");

  const std::vector<std::uint8_t> bytes(32, 7);
  auto write = within<KeychainWrite>(10s, [account = unique_account_, bytes] {
    SecretServiceKeychain keychain;
    return keychain.add_generic_password(kStorageKeyService, account, bytes);
  });
  ASSERT_TRUE(write.has_value()) << "adding an item raised an unlock dialog";
  EXPECT_EQ(write->status, KeychainStatus::InteractionNotAllowed) << write->error;

  ASSERT_EQ(keyring_.unlock(kTypedPassword), "");
  SecretServiceKeychain keychain;
  for (const auto& account : {std::string(kStorageKeyAccount), unique_account_}) {
    EXPECT_EQ(keychain.find_generic_password(kStorageKeyService, account, false).status, KeychainStatus::NotFound)
        << account;
  }
}

// A keyring still locked at start-up on a machine that never had the key: the silent
// look-up cannot tell and creates nothing; the prompt unlocks, creates the one key, and
// from then on the key is the same, silently while unlocked, through the prompt when not.
TEST_F(SecretServiceStorageKey, LockedFromColdThePromptUnlocksAndCreatesTheKeyOnce) {
  lock();
  auto silent = silent_start();
  ASSERT_TRUE(silent.has_value()) << "the silent look-up waited for the user";
  ASSERT_FALSE(silent->ok());
  EXPECT_EQ(silent->error(), "keychain interaction required");
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 0);

  auto prompted = prompt_answered_with(Answer::TypePassword);
  ASSERT_TRUE(prompted.has_value()) << "the prompt never ended";
  ASSERT_TRUE(prompted->ok()) << prompted->error();
  const auto key = prompted->value();
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
  EXPECT_EQ(stored_bytes(), std::vector<std::uint8_t>(key.begin(), key.end()));
  // What the sidecar is handed.
  const auto text = storage_key::to_hex(key);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;

  auto next_start = silent_start();
  ASSERT_TRUE(next_start.has_value());
  ASSERT_TRUE(next_start->ok()) << next_start->error();
  EXPECT_EQ(next_start->value(), key);

  lock();
  auto locked_start = silent_start();
  ASSERT_TRUE(locked_start.has_value());
  ASSERT_FALSE(locked_start->ok());
  EXPECT_EQ(locked_start->error(), "keychain interaction required");
  auto prompted_again = prompt_answered_with(Answer::TypePassword);
  ASSERT_TRUE(prompted_again.has_value());
  ASSERT_TRUE(prompted_again->ok()) << prompted_again->error();
  EXPECT_EQ(prompted_again->value(), key);
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
}

struct DialogCase {
  const char* name;
  Answer answer;
  const char* error;  // empty: a key results
};
void PrintTo(const DialogCase& c, std::ostream* os) { *os << c.name; }

class SecretServiceDialog : public SecretServiceStorageKey, public ::testing::WithParamInterface<DialogCase> {};

// Whatever route the user takes, the keyring's state afterwards decides; a dialog closed
// on a keyring left locked yields an error and no item.
TEST_P(SecretServiceDialog, TheKeyringsStateAfterTheDialogDecides) {
  const auto& c = GetParam();
  lock();
  auto prompted = prompt_answered_with(c.answer);
  ASSERT_TRUE(prompted.has_value()) << "the prompt never ended";
  if (std::string(c.error).empty()) {
    ASSERT_TRUE(prompted->ok()) << prompted->error();
    EXPECT_EQ(stored_bytes(), std::vector<std::uint8_t>(prompted->value().begin(), prompted->value().end()));
    EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
  } else {
    ASSERT_FALSE(prompted->ok());
    EXPECT_EQ(prompted->error(), c.error);
    EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SecretServiceDialog,
    ::testing::Values(DialogCase{"Dismissed", Answer::Dismiss, "Keychain read failed: The keychain was not unlocked."},
                      DialogCase{"UnlockedElsewhereThenClosed", Answer::UnlockElsewhere, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A key of the wrong length is reported through the prompt too, and stays as it is.
TEST_F(SecretServiceStorageKey, AWrongLengthKeyBehindTheLockIsReportedAndLeftAlone) {
  const std::vector<std::uint8_t> short_key(31, 5);
  SecretServiceKeychain keychain;
  ASSERT_TRUE(keychain.add_generic_password(kStorageKeyService, kStorageKeyAccount, short_key).stored());
  lock();
  auto silent = silent_start();
  ASSERT_TRUE(silent.has_value());
  ASSERT_FALSE(silent->ok());
  EXPECT_EQ(silent->error(), "keychain interaction required");

  auto prompted = prompt_answered_with(Answer::TypePassword);
  ASSERT_TRUE(prompted.has_value());
  ASSERT_FALSE(prompted->ok());
  EXPECT_EQ(prompted->error(), "the Keychain storage key holds 31 bytes, expected 32");
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
  EXPECT_EQ(stored_bytes(), short_key);
}

// Without a default keyring there is nowhere to create the key, and no dialog for that;
// a key kept in another keyring is still unlocked and read.
TEST_F(SecretServiceStorageKey, WithoutADefaultKeyringAKeyElsewhereIsReadAndNoneIsCreated) {
  ASSERT_EQ(keyring_.set_default("/"), "");
  auto nothing = within<Result<storage_key::Key>>(10s, [platform = platform_, dir = dir_.path()] {
    return platform->storage_key_prompt(dir);
  });
  ASSERT_TRUE(nothing.has_value()) << "the prompt waited without a dialog to answer";
  ASSERT_FALSE(nothing->ok());
  EXPECT_EQ(nothing->error(), "Keychain write failed: There is no default keyring.");
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 0);

  ASSERT_EQ(keyring_.set_default(test::kLoginCollection), "");
  auto created = silent_start();
  ASSERT_TRUE(created.has_value() && created->ok());
  ASSERT_EQ(keyring_.set_default("/"), "");
  lock();
  auto prompted = prompt_answered_with(Answer::TypePassword);
  ASSERT_TRUE(prompted.has_value()) << "the prompt never ended";
  ASSERT_TRUE(prompted->ok()) << prompted->error();
  EXPECT_EQ(prompted->value(), created->value());
  EXPECT_EQ(count_items(kStorageKeyService, kStorageKeyAccount), 1);
}

}  // namespace
}  // namespace nw::platform
