#include "platform/macos/keychain_storage_key.hpp"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

namespace nw::platform {

namespace {

constexpr const char* kItemName = "the Keychain storage key";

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
    case KeychainStatus::NotFound: {
      storage_key::Key key{};
      if (auto filled = random(key); !filled) return Err{"no OS randomness: " + filled.error()};
      auto write = keychain.add_generic_password(kStorageKeyService, kStorageKeyAccount,
                                                 std::vector<std::uint8_t>(key.begin(), key.end()));
      if (write.stored()) return key;
      // A locked keychain is left for the prompting read; nothing was created.
      if (write.status == KeychainStatus::InteractionNotAllowed || write.status == KeychainStatus::AuthFailed) {
        return Err{kInteractionRequired};
      }
      return Err{"Keychain write failed: " + write.error};
    }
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

}  // namespace nw::platform
