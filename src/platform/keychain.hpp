#pragma once
// A small seam over the system keychain: generic passwords by service and account.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace nw::platform {

enum class KeychainStatus {
  Found,
  NotFound,                // errSecItemNotFound
  InteractionNotAllowed,   // errSecInteractionNotAllowed: locked, and we may not ask
  AuthFailed,              // errSecAuthFailed
  Failed,                  // anything else; see `error`
};

struct KeychainRead {
  KeychainStatus status = KeychainStatus::Failed;
  std::vector<std::uint8_t> data;
  std::string error;  // the keychain's text for the status
};

// The outcome of adding an item. Adding never asks the user: a keychain that would
// have to be unlocked (or created) first answers InteractionNotAllowed.
struct KeychainWrite {
  KeychainStatus status = KeychainStatus::Failed;  // Found: the item is stored
  std::string error;                               // the keychain's text otherwise

  bool stored() const { return status == KeychainStatus::Found; }
};

// The outcome of unlocking the keychain that new items go to.
struct KeychainUnlock {
  // Found: unlocked; AuthFailed: the user did not unlock it; NotFound: there is no such
  // keychain (nothing to unlock, nowhere to add).
  KeychainStatus status = KeychainStatus::Failed;
  std::string error;                               // the keychain's text otherwise

  bool unlocked() const { return status == KeychainStatus::Found; }
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // With `allow_interaction` false the read never asks the user (a locked item is
  // InteractionNotAllowed); with it true the system may show its unlock dialog.
  virtual KeychainRead find_generic_password(const std::string& service, const std::string& account,
                                             bool allow_interaction) = 0;
  virtual KeychainWrite add_generic_password(const std::string& service, const std::string& account,
                                             const std::vector<std::uint8_t>& data) = 0;
  // Unlocks the keychain that new items go to, showing the system's unlock dialog when
  // it is locked, and waits for the user for as long as that takes.
  virtual KeychainUnlock unlock_with_prompt() = 0;
};

}  // namespace nw::platform
