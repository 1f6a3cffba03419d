/*
 * Controls the chat desktop app on macOS by process name. The installed check is cached for
 * install_ttl and reset whenever a launch shows it was wrong. A relaunch stops any instance, then
 * runs open with a remote-debugging-port argument while holding a companion-spawn pass. The quit
 * paths check the installer first, then signal and wait on the process. The storage key comes from
 * the keychain chosen at compile time, which is the Secret Service on non-Apple builds.
 */
#include "platform/macos/mac_platform.hpp"

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/macos/keychain_storage_key.hpp"
#include "platform/spawn_gate.hpp"
#ifdef __APPLE__
#include "platform/macos/macos_keychain.hpp"
#else
#include "platform/secret_service_keychain.hpp"
#endif

namespace nw::platform {
namespace fs = std::filesystem;

MacPlatform::MacPlatform(ProcessControl control, std::shared_ptr<Keychain> keychain)
    : control_(std::move(control)), keychain_(std::move(keychain)) {}

bool MacPlatform::chatgpt_installed() {
  {
    std::lock_guard lock(install_cache_mutex_);
    // Returns the cached answer while it is younger than install_ttl, found or not.
    if (install_cache_ && control_.timing.now() - install_cache_->checked_at < control_.timing.install_ttl) {
      return install_cache_->installed;
    }
  }
  // The look-up may run osascript: never under the lock. Concurrent misses both look;
  // the later answer is kept.
  const bool installed = resolve_chatgpt_app(control_).has_value();
  std::lock_guard lock(install_cache_mutex_);
  install_cache_ = InstallCheck{installed, control_.timing.now()};
  return installed;
}

void MacPlatform::invalidate_install_cache() {
  std::lock_guard lock(install_cache_mutex_);
  install_cache_.reset();
}

bool MacPlatform::chatgpt_running() { return process_running(control_, kChatgptProcess); }

bool MacPlatform::chatgpt_installer_running() { return process_running(control_, kInstallerProcess); }

bool MacPlatform::installer_blocks_closing() {
  if (!chatgpt_installer_running()) return false;
  log::platform().info("ChatGPT installer is running - not closing ChatGPT");
  return true;
}

// The port goes to the app as a command-line flag, unlike the pipe used on Linux.
Status MacPlatform::relaunch_chatgpt_with_cdp(std::uint16_t debug_port) {
  if (chatgpt_installer_running()) return Err{"ChatGPT installer is running"};
  auto app = resolve_chatgpt_app(control_);
  if (!app) {
    // The cache is reset so a later installed check looks again rather than trusting a cached yes.
    invalidate_install_cache();
    return Err{"no installed ChatGPT.app to launch"};
  }

  // Even when ChatGPT is not running: a half-started instance may not be visible yet.
  terminate_then_kill();

  // Held until ChatGPT has started, so the kill path on the way out of the process sees it.
  auto pass = companion_spawns().enter();
  // A refused pass means the process is exiting, and no new instance may start.
  if (!pass) return Err{"the application is exiting"};
  // "-n" opens a new instance even if one is running, "-a" names the app, and "--args" passes the
  // rest to it: port 9222 becomes "--remote-debugging-port=9222".
  auto opened = control_.runner->run(
      control_.tools.open, {"-na", app->string(), "--args", fmt::format("--remote-debugging-port={}", debug_port)},
      /*capture_output=*/false);
  // Failing to run open at all keeps the cache, and only a nonzero exit from open invalidates it.
  if (!opened) return Err{opened.error()};
  if (!opened.value().succeeded()) {
    invalidate_install_cache();
    return Err{fmt::format("failed to relaunch {}", app->string())};
  }
  return ok_status();
}

void MacPlatform::quit_chatgpt() {
  if (installer_blocks_closing()) return;
  if (!chatgpt_running()) return;
  log::platform().info("closing ChatGPT");
  terminate_then_kill();
}

// SIGKILL is used only if the process is still running after term_wait.
void MacPlatform::terminate_then_kill() {
  signal_chatgpt(control_, "-TERM");
  wait_for_chatgpt_to_exit(control_, control_.timing.term_wait);
  if (!chatgpt_running()) return;
  signal_chatgpt(control_, "-KILL");
  wait_for_chatgpt_to_exit(control_, control_.timing.kill_wait);
}

// Skips SIGTERM and waits force_kill_wait after the single SIGKILL.
void MacPlatform::force_quit_chatgpt() {
  if (installer_blocks_closing()) return;
  if (!chatgpt_running()) return;
  log::platform().info("killing ChatGPT");
  signal_chatgpt(control_, "-KILL");
  wait_for_chatgpt_to_exit(control_, control_.timing.force_kill_wait);
}

std::optional<fs::path> MacPlatform::find_node() { return platform::find_node(control_); }

Result<storage_key::Key> MacPlatform::storage_key(const fs::path& /*config_dir*/) {
  return read_or_create_storage_key(*keychain_);
}

Result<storage_key::Key> MacPlatform::storage_key_prompt(const fs::path& /*config_dir*/) {
  // This read may prompt the user and never creates a key.
  return read_storage_key_with_prompt(*keychain_);
}

// Opens the accessibility settings URL, and the outcome is ignored.
void MacPlatform::open_permission_settings() {
  (void)control_.runner->run(control_.tools.open, {kAccessibilitySettingsUrl}, /*capture_output=*/false);
}

std::shared_ptr<MacPlatform> make_platform() {
  ProcessControl control;
  control.runner = std::make_shared<PosixProcessRunner>();
  control.tools = default_tool_paths();
#ifdef __APPLE__
  // The keychain backend is picked at compile time, and both builds share the rest of the factory.
  auto keychain = std::make_shared<MacKeychain>();
#else
  auto keychain = std::make_shared<SecretServiceKeychain>();
#endif
  return std::make_shared<MacPlatform>(std::move(control), std::move(keychain));
}

}  // namespace nw::platform
