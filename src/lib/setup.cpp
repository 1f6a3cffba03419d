#include "lib/setup.hpp"

#include <boost/asio/co_spawn.hpp>

#include "base/logging.hpp"
#include "lib/main_window.hpp"
#include "lib/paths.hpp"
#include "lib/switches.hpp"
#include "lib/tray.hpp"
#include "chatgpt/supervision_loop.hpp"
#include "notice.hpp"
#include "platform/macos/mac_platform.hpp"
#include "settings/settings_store.hpp"
#include "state.hpp"

namespace nw::app {

namespace {

// A detached task has nobody to report to; it logs its own end.
void spawn_logged(shell::Shell& shell, boost::asio::awaitable<void> task, const char* name) {
  boost::asio::co_spawn(shell.runtime().executor(), std::move(task), [name](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      log::app().error("{} ended: {}", name, error.what());
    } catch (...) {
      log::app().error("{} ended", name);
    }
  });
}

}  // namespace

std::shared_ptr<Platform> SetupSources::default_platform() { return platform::make_platform(); }

Status setup(shell::Shell& shell, const std::vector<std::string>& args, const SetupSources& sources) {
  // 1. "--quit" with no running instance: nothing to quit, nothing to create.
  if (has_switch(args, kQuitSwitch)) {
    shell.exit_now(0);
    return ok_status();
  }
  // 2-3. Paths.
  const auto config_dir = settings_dir(sources.env);
  const auto sidecar_folder = sidecar_dir(sources.resources);
  log::app().debug("settings in {}, sidecar in {}", config_dir.string(), sidecar_folder.string());

  // 4. Platform object.
  const std::shared_ptr<Platform> platform = sources.platform();

  // 5. The storage key without user interaction: pending.

  // 6. Settings store (creates settings.json with the defaults when missing).
  auto settings = SettingsStore::load(config_dir);

  // 7. Launch at login, 8. sidecar supervisor: pending.

  // 9. ChatGPT launcher, with the notice windows as its notices.
  auto launcher = std::make_shared<chatgpt::ChatGptLauncher>(
      platform, std::make_shared<chatgpt::Probes>(sources.probes), shell.runtime().blocking_pool(),
      sources.chatgpt_timing);
  launcher->set_notifier(notice::make_notifier(shell, sources.notice_lifetime));

  // 10. Shared state for commands and handlers.
  shell.manage(std::make_shared<Backend>(Backend{settings, launcher, platform}));

  // 11-12. Quit-signal task and termination handler, 13. sidecar start,
  // 14. Keychain prompt thread: pending.

  // 15. The supervision loops (the sidecar's joins here once it is built).
  spawn_logged(shell, chatgpt::supervise_chatgpt(launcher, [&shell](std::string_view event, const auto& payload) {
                 shell.emit(event, payload);
               }),
               "ChatGPT supervision");

  // 16. Tray; without it the application cannot be reached, so set-up fails.
  if (auto tray = build_tray(shell); !tray) return tray;

  // 17. Show the dashboard unless started in the background.
  const std::string main_window(kMainWindow);
  if (shell.has_window(main_window) && !has_switch(args, kBackgroundSwitch)) {
    (void)shell.show_window(main_window);
    (void)shell.focus_window(main_window);
  }

  // 18. No Dock icon, no application menu.
  shell.set_accessory_activation_policy();

  // 19. Shutdown allowance: pending.
  // 20. Done.
  return ok_status();
}

}  // namespace nw::app
