#pragma once
// Where the application finds its settings, resources, pages and sidecar.

#include <filesystem>
#include <optional>

#include "base/environment.hpp"

namespace nw::app {

// $XDG_CONFIG_HOME (or ~/.config) joined with the bundle identifier; without $HOME, the
// home folder of the user's account (never the temporary directory).
std::filesystem::path settings_dir(const env::GetEnv& env = env::process_env);

// share/nimbusward-desktop beside the executable's bin/ folder.
std::optional<std::filesystem::path> resource_dir();

// The resource directory's "sidecar" when it holds a regular file server.mjs,
// else the source tree's sidecar/ folder fixed at build time.
std::filesystem::path sidecar_dir(const std::optional<std::filesystem::path>& resources);

// NIMBUSWARD_PAGES_DIR when set (page development), else the resource directory's pages.
std::filesystem::path pages_dir(const std::optional<std::filesystem::path>& resources,
                                const env::GetEnv& env = env::process_env);

}  // namespace nw::app
