#include "lib/setup.hpp"

#include "base/logging.hpp"
#include "lib/main_window.hpp"
#include "lib/paths.hpp"
#include "lib/switches.hpp"
#include "lib/tray.hpp"
#include "settings/settings_store.hpp"
#include "state.hpp"

namespace nw::app {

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

  // 4. Platform object, and 5. the storage key without user interaction: pending.

  // 6. Settings store (creates settings.json with the defaults when missing).
  auto settings = SettingsStore::load(config_dir);

  // 7. Launch at login, 8. sidecar supervisor, 9. ChatGPT launcher and notices: pending.

  // 10. Shared state for commands and handlers.
  shell.manage(std::make_shared<Backend>(Backend{settings}));

  // 11-12. Quit-signal task and termination handler, 13. sidecar start,
  // 14. Keychain prompt thread, 15. the two supervision loops: pending.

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
