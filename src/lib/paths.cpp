/*
 * Resolves the application's folders from the environment, the executable's own path and a source
 * folder fixed at build time.
 */
#include "lib/paths.hpp"

#include "base/private_files.hpp"
#include "lib/app_identity.hpp"

#ifndef NIMBUSWARD_APP_SOURCE_DIR
#error "NIMBUSWARD_APP_SOURCE_DIR must name the application's source folder"
#endif

namespace nw::app {
namespace fs = std::filesystem;

fs::path settings_dir(const env::GetEnv& env) {
  // A relative XDG_CONFIG_HOME, such as cfg, is ignored in favour of the home fallback.
  if (auto config_home = env("XDG_CONFIG_HOME"); config_home && fs::path(*config_home).is_absolute()) {
    return fs::path(*config_home) / kBundleId;
  }
  return files::home_dir(env) / ".config" / kBundleId;
}

std::optional<fs::path> resource_dir() {
  std::error_code error;
  // With the executable at /opt/nw/bin/app, this gives /opt/nw/share/nimbusward-desktop.
  auto executable = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return executable.parent_path().parent_path() / "share" / "nimbusward-desktop";
}

fs::path sidecar_dir(const std::optional<fs::path>& resources) {
  if (resources) {
    auto bundled = *resources / "sidecar";
    std::error_code error;
    // A failed check, such as on an unreadable folder, counts as no bundled sidecar.
    if (fs::is_regular_file(bundled / "server.mjs", error)) return bundled;
  }
  return fs::path(NIMBUSWARD_APP_SOURCE_DIR) / ".." / "sidecar";
}

fs::path pages_dir(const std::optional<fs::path>& resources, const env::GetEnv& env) {
  // Used as written, even when relative.
  if (auto override_dir = env("NIMBUSWARD_PAGES_DIR")) return *override_dir;
  return resources.value_or(fs::current_path()) / "pages";
}

}  // namespace nw::app
