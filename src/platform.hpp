#pragma once
// The operating-system services the rest of the application needs, behind one interface.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "storage_key.hpp"

namespace nw {

class Platform {
 public:
  virtual ~Platform() = default;

  virtual bool chatgpt_installed() = 0;
  virtual void invalidate_install_cache() = 0;
  virtual bool chatgpt_running() = 0;
  virtual bool chatgpt_installer_running() = 0;
  // Stops ChatGPT and starts it again with its DevTools port open on `debug_port`.
  virtual Status relaunch_chatgpt_with_cdp(std::uint16_t debug_port) = 0;
  virtual void quit_chatgpt() = 0;
  virtual void force_quit_chatgpt() = 0;
  virtual std::optional<std::filesystem::path> find_node() = 0;
  // Never shows a dialog; creates the key when there is none.
  virtual Result<storage_key::Key> storage_key(const std::filesystem::path& config_dir) = 0;
  // May ask the user to unlock the keychain; never creates a key.
  virtual Result<storage_key::Key> storage_key_prompt(const std::filesystem::path& config_dir) = 0;
  virtual void open_permission_settings() = 0;
  virtual bool needs_accessibility() = 0;
  virtual void set_launch_at_login(bool enabled) = 0;
  virtual bool launch_at_login_supported() = 0;
};

}  // namespace nw
