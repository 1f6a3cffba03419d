#pragma once
// The dashboard window's configuration: created hidden, shown by set-up or the tray.

#include <string>
#include <string_view>

#include "lib/app_identity.hpp"
#include "shell/shell.hpp"

namespace nw::app {

inline constexpr std::string_view kMainWindow = "main";

inline shell::WindowConfig main_window_config() {
  shell::WindowConfig config;
  config.label = std::string(kMainWindow);
  config.page = "index.html";
  config.title = std::string(kProductName);
  config.width = 400;
  config.height = 780;
  config.resizable = false;
  config.visible = false;  // set-up shows it
  return config;
}

}  // namespace nw::app
