#pragma once
// The tray icon with its two-item menu, and the operations behind it.

#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace nw::app {

inline constexpr const char* kTrayId = "main-tray";
inline constexpr const char* kOpenItem = "open";
inline constexpr const char* kQuitItem = "quit";

// Creates the tray icon ("main-tray") with "Open …" and "Quit …".
Status build_tray(shell::Shell& shell);

// Shows the main window and gives it focus; failures are ignored.
void show_main(shell::Shell& shell);

void on_tray_menu(shell::Shell& shell, const std::string& item_id);

// A left-button release toggles the main window; every other tray event is ignored.
void on_tray_icon(shell::Shell& shell, const shell::TrayIconEvent& event);

}  // namespace nw::app
