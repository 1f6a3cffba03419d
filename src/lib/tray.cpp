/*
 * Builds the tray icon and routes its events. Menu picks go to on_tray_menu and icon events to
 * on_tray_icon, and both reach the main window through the shell by its label or start the quit
 * sequence.
 */
#include "lib/tray.hpp"

#include "lib/app_identity.hpp"
#include "lib/main_window.hpp"
#include "lib/quit.hpp"

namespace nw::app {

using shell::Shell;

Status build_tray(Shell& shell) {
  shell::TrayConfig config;
  config.id = kTrayId;
  config.tooltip = std::string(kProductName);
  config.menu = {{kOpenItem, "Open NimbusWard Desktop"}, {kQuitItem, "Quit NimbusWard Desktop"}};
  // The callbacks capture the shell by reference, so the shell must outlive the tray.
  config.on_menu = [&shell](const std::string& item) { on_tray_menu(shell, item); };
  config.on_icon = [&shell](const shell::TrayIconEvent& event) { on_tray_icon(shell, event); };
  return shell.create_tray(std::move(config));
}

void show_main(Shell& shell) {
  const std::string label(kMainWindow);
  if (!shell.has_window(label)) return;
  (void)shell.show_window(label);
  (void)shell.focus_window(label);
}

void on_tray_menu(Shell& shell, const std::string& item_id) {
  if (item_id == kOpenItem) {
    show_main(shell);
  } else if (item_id == kQuitItem) {
    quit_sequence(shell);
  }
}

void on_tray_icon(Shell& shell, const shell::TrayIconEvent& event) {
  using Kind = shell::TrayIconEvent::Kind;
  if (event.kind != Kind::Click || event.button != shell::MouseButton::Left ||
      event.state != shell::ButtonState::Up) {
    return;
  }
  const std::string label(kMainWindow);
  // With no main window, a click does nothing rather than creating one.
  if (!shell.has_window(label)) return;
  auto visible = shell.is_window_visible(label);
  // A failed visibility query counts as hidden, so the click shows the window.
  if (visible.ok() && visible.value()) {
    (void)shell.hide_window(label);
  } else {
    show_main(shell);
  }
}

}  // namespace nw::app
