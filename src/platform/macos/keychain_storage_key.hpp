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
Result<storage_key::Key> read_storage_key_with_prompt(Keychain& keychain);

}  // namespace nw::platform
