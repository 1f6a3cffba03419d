#pragma once
// The one-time set-up step, run on the main thread once the event loop is ready and
// the hidden main window exists.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "chatgpt/probes.hpp"
#include "chatgpt/supervision_timing.hpp"
#include "notice.hpp"
#include "platform.hpp"
#include "shell/shell.hpp"

namespace nw::app {

// Where set-up works out its paths from: the environment and the resource folder.
struct SetupSources {
  env::GetEnv env = env::process_env;
  std::optional<std::filesystem::path> resources;
  // The operating-system layer and what ChatGPT's supervision talks to; tests replace them.
  std::function<std::shared_ptr<Platform>()> platform = default_platform;
  chatgpt::ProbeConfig probes;
  chatgpt::SupervisionTiming chatgpt_timing;
  notice::Lifetime notice_lifetime = notice::default_lifetime;
  // The sidecar's folder when not the one worked out from the resources, and the
  // command-line text that marks a stale sidecar to sweep away.
  std::optional<std::filesystem::path> sidecar_dir;
  std::string sidecar_sweep_pattern = "sidecar/server.mjs";

  static std::shared_ptr<Platform> default_platform();
};

Status setup(shell::Shell& shell, const std::vector<std::string>& args, const SetupSources& sources);

}  // namespace nw::app
