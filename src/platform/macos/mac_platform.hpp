#pragma once
// The Platform on macOS: ChatGPT control through pgrep, pkill, osascript and open,
// and the storage key in the keychain. Also serves Linux through the tool table.

#include <memory>
#include <mutex>
#include <optional>

#include "platform.hpp"
#include "platform/keychain.hpp"
#include "platform/macos/process_control.hpp"

namespace nw::platform {

// The System Settings pane that grants Accessibility access.
inline constexpr const char* kAccessibilitySettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

class MacPlatform final : public Platform {
 public:
  MacPlatform(ProcessControl control, std::shared_ptr<Keychain> keychain);

  bool chatgpt_installed() override;
  void invalidate_install_cache() override;
  bool chatgpt_running() override;
  bool chatgpt_installer_running() override;
  Status relaunch_chatgpt_with_cdp(std::uint16_t debug_port) override;
  void quit_chatgpt() override;
  void force_quit_chatgpt() override;
  std::optional<std::filesystem::path> find_node() override;
  Result<storage_key::Key> storage_key(const std::filesystem::path& config_dir) override;
  Result<storage_key::Key> storage_key_prompt(const std::filesystem::path& config_dir) override;
  void open_permission_settings() override;
  bool needs_accessibility() override { return false; }
  void set_launch_at_login(bool) override {}
  bool launch_at_login_supported() override { return false; }

  const ProcessControl& control() const { return control_; }

 private:
  struct InstallCheck {
    bool installed;
    ProcessTiming::Clock::time_point checked_at;
  };

  // Not closing ChatGPT under a running installer; logs why.
  bool installer_blocks_closing();
  // SIGTERM and a wait; SIGKILL and a shorter wait if ChatGPT is still there.
  void terminate_then_kill();

  ProcessControl control_;
  std::shared_ptr<Keychain> keychain_;
  std::mutex install_cache_mutex_;
  std::optional<InstallCheck> install_cache_;
};

// The real platform for this machine: PosixProcessRunner, the OS tool table, the
// system keychain (the macOS Keychain on macOS, the Secret Service elsewhere).
std::shared_ptr<MacPlatform> make_platform();

}  // namespace nw::platform
