#pragma once
// The Platform on Linux: ChatGPT is chatgpt.com in an app window of the browser, with
// a profile of its own; launch at login is an XDG autostart entry; the storage key is
// in the Secret Service.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform.hpp"
#include "platform/keychain.hpp"
#include "platform/linux/chat_window.hpp"
#include "platform/linux/devtools_pipe.hpp"
#include "platform/macos/process_control.hpp"

namespace nw::platform {

struct LinuxPlatformConfig {
  ProcessControl control;
  ChatWindowConfig window;
  std::filesystem::path autostart_entry;
  std::filesystem::path executable;  // what the autostart entry starts
  bool running_as_root = false;
};

class LinuxPlatform final : public Platform {
 public:
  LinuxPlatform(LinuxPlatformConfig config, std::shared_ptr<Keychain> keychain);

  bool chatgpt_installed() override;
  void invalidate_install_cache() override;
  bool chatgpt_running() override;
  // Kept as on macOS: a process named like ChatGPT's installer holds ChatGPT's window open.
  bool chatgpt_installer_running() override;
  // The window's DevTools are on a pipe, never on `debug_port`: the pipe goes to the
  // receiver (see set_devtools_pipe_receiver).
  Status relaunch_chatgpt_with_cdp(std::uint16_t debug_port) override;
  void quit_chatgpt() override;
  void force_quit_chatgpt() override;
  std::optional<std::filesystem::path> find_node() override;
  Result<storage_key::Key> storage_key(const std::filesystem::path& config_dir) override;
  Result<storage_key::Key> storage_key_prompt(const std::filesystem::path& config_dir) override;
  void open_permission_settings() override {}  // nothing to grant on Linux
  bool needs_accessibility() override { return false; }
  void set_launch_at_login(bool enabled) override;
  bool launch_at_login_supported() override { return true; }

  // The browser that opens ChatGPT's window, when one is present.
  std::optional<std::string> browser();

  // Who takes the pipe of each window started from now on. Without one the platform
  // keeps the newest pipe open itself (so the window stays), unread.
  void set_devtools_pipe_receiver(DevtoolsPipeReceiver receiver);

 private:
  void signal_window(const std::string& signal);
  void wait_for_window_to_close(std::chrono::milliseconds limit);
  void terminate_then_kill();
  bool installer_blocks_closing();

  LinuxPlatformConfig config_;
  std::shared_ptr<Keychain> keychain_;
  std::string pattern_;
  std::mutex pipe_mutex_;
  DevtoolsPipeReceiver pipe_receiver_;
  std::optional<DevtoolsPipe> unclaimed_pipe_;
  std::mutex install_cache_mutex_;
  std::optional<std::pair<std::optional<std::string>, ProcessTiming::Clock::time_point>> install_cache_;
};

std::shared_ptr<LinuxPlatform> make_linux_platform();

}  // namespace nw::platform
