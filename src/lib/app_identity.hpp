#pragma once
// The application's static configuration.

#include <string_view>

#include "shell/shell.hpp"

namespace nw::app {

inline constexpr std::string_view kProductName = "NimbusWard Desktop";
inline constexpr std::string_view kVersion = "1.0.2";
inline constexpr std::string_view kBundleId = "com.brightfen.nimbusward.desktop";
inline constexpr std::string_view kMainWindow = "main";

inline constexpr std::string_view kQuitSwitch = "--quit";
inline constexpr std::string_view kBackgroundSwitch = "--background";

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
