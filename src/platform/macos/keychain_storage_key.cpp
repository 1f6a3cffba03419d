#include "platform/macos/keychain_storage_key.hpp"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace nw::platform {

namespace {

constexpr const char* kItemName = "the Keychain storage key";

// A new key from the random source, stored as the item. A keychain that refuses because
// it is locked is told apart only where the caller may still ask the user.
Result<storage_key::Key> create_storage_key(Keychain& keychain, const RandomSource& random,
                                            bool locked_needs_interaction) {
  storage_key::Key key{};
  if (auto filled = random(key); !filled) return Err{"no OS randomness: " + filled.error()};
  auto write = keychain.add_generic_password(kStorageKeyService, kStorageKeyAccount,
                                             std::vector<std::uint8_t>(key.begin(), key.end()));
  if (write.stored()) return key;
  // A locked keychain is left for the prompting read; nothing was created.
  if (locked_needs_interaction &&
      (write.status == KeychainStatus::InteractionNotAllowed || write.status == KeychainStatus::AuthFailed)) {
    return Err{kInteractionRequired};
  }
  return Err{"Keychain write failed: " + write.error};
}

}  // namespace

Status os_random_bytes(storage_key::Key& key) {
  size_t filled = 0;
  while (filled < key.size()) {
    ssize_t n = ::getrandom(key.data() + filled, key.size() - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{std::strerror(errno)};
    filled += static_cast<size_t>(n);
  }
  return ok_status();
}

Result<storage_key::Key> read_or_create_storage_key(Keychain& keychain, const RandomSource& random) {
  auto read = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, /*allow_interaction=*/false);
  switch (read.status) {
    case KeychainStatus::Found:
      // A key of the wrong length is reported and left as it is.
      return storage_key::from_bytes(kItemName, read.data);
    case KeychainStatus::NotFound:
      return create_storage_key(keychain, random, /*locked_needs_interaction=*/true);
    case KeychainStatus::InteractionNotAllowed:
    case KeychainStatus::AuthFailed:
      return Err{kInteractionRequired};
    case KeychainStatus::Failed:
      break;
  }
  return Err{"Keychain read failed: " + read.error};
}

Result<storage_key::Key> read_storage_key_with_prompt(Keychain& keychain) {
  auto read = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, /*allow_interaction=*/true);
  if (read.status != KeychainStatus::Found) return Err{"Keychain read failed: " + read.error};
  return storage_key::from_bytes(kItemName, read.data);
}

Result<storage_key::Key> unlock_then_read_or_create_storage_key(Keychain& keychain, const RandomSource& random) {
  // Locked, the keychain may not even say whether the item exists, and a search finds
  // nothing to unlock: so the keychain is unlocked first.
  // Without a keychain for new items there is nothing to unlock, but the key may still
  // be elsewhere; creating it then fails on the write.
  auto unlock = keychain.unlock_with_prompt();
  if (!unlock.unlocked() && unlock.status != KeychainStatus::NotFound) {
    return Err{"Keychain read failed: " + unlock.error};
  }
  auto read = keychain.find_generic_password(kStorageKeyService, kStorageKeyAccount, /*allow_interaction=*/true);
  switch (read.status) {
    case KeychainStatus::Found:
      // A key of the wrong length is reported and left as it is.
      return storage_key::from_bytes(kItemName, read.data);
    case KeychainStatus::NotFound:
      // Unlocked and without the item: this is the first use, which the silent read
      // could not complete.
      return create_storage_key(keychain, random, /*locked_needs_interaction=*/false);
    default:
      break;
  }
  return Err{"Keychain read failed: " + read.error};
}

}  // namespace nw::platform
