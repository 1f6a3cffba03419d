#pragma once
// The sidecar's storage key in the keychain: read without asking (creating it on first
// use), or read with the system's unlock dialog allowed. The key never reaches a log.

#include <filesystem>
#include <functional>

#include "base/result.hpp"
#include "platform/keychain.hpp"
#include "storage_key.hpp"

namespace nw::platform {

inline constexpr const char* kStorageKeyService = "com.brightfen.nimbusward.desktop";
inline constexpr const char* kStorageKeyAccount = "storage-key";
inline constexpr const char* kInteractionRequired = "keychain interaction required";

// Fills the key with bytes from the OS random source, or says why it could not.
using RandomSource = std::function<Status(storage_key::Key&)>;
Status os_random_bytes(storage_key::Key& key);

Result<storage_key::Key> read_or_create_storage_key(Keychain& keychain, const RandomSource& random = os_random_bytes);
// The prompting read where a locked item is visible as such (macOS): it may ask the user
// to allow access, and never creates a key.
Result<storage_key::Key> read_storage_key_with_prompt(Keychain& keychain);
// The prompting read where a locked keychain hides whether the item exists at all (the
// Secret Service): unlock first, asking the user, then read, and create the key only when
// the unlocked keychain has none.
Result<storage_key::Key> unlock_then_read_or_create_storage_key(Keychain& keychain,
                                                                const RandomSource& random = os_random_bytes);

}  // namespace nw::platform
