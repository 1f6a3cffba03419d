#pragma once
// The keychain seam on the freedesktop Secret Service (libsecret).

#include "platform/keychain.hpp"

namespace nw::platform {

class SecretServiceKeychain final : public Keychain {
 public:
  KeychainRead find_generic_password(const std::string& service, const std::string& account,
                                     bool allow_interaction) override;
  // Stores into the default collection only when it is unlocked already: unlocking it
  // would show the system's dialog.
  KeychainWrite add_generic_password(const std::string& service, const std::string& account,
                                     const std::vector<std::uint8_t>& data) override;
  // The default collection, through the service's prompt. Whether it ends up unlocked is
  // asked of the service afterwards: the user may have unlocked it elsewhere and closed
  // the dialog.
  KeychainUnlock unlock_with_prompt() override;
};

}  // namespace nw::platform
