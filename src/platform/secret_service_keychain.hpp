#pragma once
// The keychain seam on the freedesktop Secret Service (libsecret).

#include "platform/keychain.hpp"

namespace nw::platform {

class SecretServiceKeychain final : public Keychain {
 public:
  KeychainRead find_generic_password(const std::string& service, const std::string& account,
                                     bool allow_interaction) override;
  Status add_generic_password(const std::string& service, const std::string& account,
                              const std::vector<std::uint8_t>& data) override;
};

}  // namespace nw::platform
