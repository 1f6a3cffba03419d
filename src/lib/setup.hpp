#pragma once
// The one-time set-up step, run on the main thread once the event loop is ready and
// the hidden main window exists.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"

namespace nw::app {

// Where set-up works out its paths from: the environment and the resource folder.
struct SetupSources {
  env::GetEnv env = env::process_env;
  std::optional<std::filesystem::path> resources;
};

Status setup(shell::Shell& shell, const std::vector<std::string>& args, const SetupSources& sources);

}  // namespace nw::app
