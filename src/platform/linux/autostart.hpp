#pragma once
// Launch at login on Linux: an XDG autostart entry that starts the application in the
// background when the user logs in.

#include <filesystem>
#include <string>

#include "base/environment.hpp"
#include "base/result.hpp"

namespace nw::platform {

// $XDG_CONFIG_HOME (or ~/.config)/autostart/nimbusward-desktop.desktop.
std::filesystem::path autostart_entry_path(const env::GetEnv& env = env::process_env);

// The entry's text for the application at `executable`.
std::string autostart_entry(const std::filesystem::path& executable);

// Writes the entry (atomically, mode 0644) unless it already reads exactly so, or
// removes it. A missing entry to remove is no error.
Status set_autostart_entry(const std::filesystem::path& entry_path, const std::filesystem::path& executable,
                           bool enabled);

}  // namespace nw::platform
