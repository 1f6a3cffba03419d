#pragma once
// The keychain seam on the macOS Keychain (the Security framework). Built on macOS only.

#ifdef __APPLE__

#include "platform/keychain.hpp"

namespace nw::platform {

// Generic passwords in the user's default keychain. A call that must not ask the user
// turns the process's Keychain interaction off for its length, and back on whatever
// happens; calls are serialised, since that switch is one for the whole process.
class MacKeychain final : public Keychain {
 public:
  KeychainRead find_generic_password(const std::string& service, const std::string& account,
                                     bool allow_interaction) override;
  // Never asks the user: a locked keychain answers InteractionNotAllowed.
  KeychainWrite add_generic_password(const std::string& service, const std::string& account,
                                     const std::vector<std::uint8_t>& data) override;
  // The default keychain's unlock dialog, when it is locked.
  KeychainUnlock unlock_with_prompt() override;
};

}  // namespace nw::platform

#endif  // __APPLE__
