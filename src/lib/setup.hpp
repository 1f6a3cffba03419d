#pragma once
// The one-time set-up step, run on the main thread once the event loop is ready and
// the hidden main window exists.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/result.hpp"
#include "shell/shell.hpp"

namespace nw::app {

struct SetupPaths {
  std::filesystem::path settings_dir;
  std::filesystem::path sidecar_dir;
};

// Works out the paths from the environment and the executable's location.
SetupPaths resolve_setup_paths();

Status setup(shell::Shell& shell, const std::vector<std::string>& args, const SetupPaths& paths);

}  // namespace nw::app
