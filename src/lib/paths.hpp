#pragma once
// Where the application finds its settings, resources, pages and sidecar.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nw::app {

using GetEnv = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// $XDG_CONFIG_HOME (or ~/.config) joined with the bundle identifier; without either,
// the temporary directory joined with "NimbusWard Desktop".
std::filesystem::path settings_dir(const GetEnv& env = process_env);

// share/nimbusward-desktop beside the executable's bin/ folder.
std::optional<std::filesystem::path> resource_dir();

// The resource directory's "sidecar" when it holds a regular file server.mjs,
// else the source tree's sidecar/ folder fixed at build time.
std::filesystem::path sidecar_dir(const std::optional<std::filesystem::path>& resources);

// NIMBUSWARD_PAGES_DIR when set (page development), else the resource directory's pages.
std::filesystem::path pages_dir(const std::optional<std::filesystem::path>& resources,
                                const GetEnv& env = process_env);

bool has_switch(const std::vector<std::string>& args, std::string_view name);

}  // namespace nw::app
