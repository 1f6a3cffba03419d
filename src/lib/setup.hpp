#pragma once
// The one-time set-up step, run on the main thread once the event loop is ready and
// the hidden main window exists. It shows the window and returns; the steps that may
// block (keychain, sidecar spawn) follow in order off the main thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/result.hpp"
#include "chatgpt/probes.hpp"
#include "chatgpt/supervision_timing.hpp"
#include "net/service_access.hpp"
#include "notice.hpp"
#include "platform.hpp"
#include "shell/shell.hpp"
#include "platform/sidecar_pattern.hpp"

namespace nw::app {

// The process-wide quit and shutdown handling that set-up installs; tests record the
// calls instead, since the real ones act on the whole test process's signals.
struct QuitHandling {
  std::function<void(shell::Shell&)> spawn_quit_signals;
  std::function<void()> install_sigterm_handler;
  std::function<void(shell::Shell&)> install_shutdown_allowance;

  static QuitHandling real();
};

// Where set-up works out its paths from: the environment and the resource folder.
struct SetupSources {
  env::GetEnv env = env::process_env;
  std::optional<std::filesystem::path> resources;
  // The operating-system layer and what ChatGPT's supervision talks to; tests replace them.
  std::function<std::shared_ptr<Platform>()> platform = default_platform;
  chatgpt::ProbeConfig probes;
  // The sidecar's token and listener check, shared with the forwarding commands. Null:
  // requests carry no token and whoever listens is believed.
  std::shared_ptr<net::ServiceAccess> sidecar_access;
  chatgpt::SupervisionTiming chatgpt_timing;
  notice::Lifetime notice_lifetime = notice::default_lifetime;
  // The sidecar's folder when not the one worked out from the resources, and the
  // command-line text that marks a stale sidecar to sweep away.
  std::optional<std::filesystem::path> sidecar_dir;
  std::string sidecar_sweep_pattern = platform::kSidecarCommandPattern;
  QuitHandling quit_handling = QuitHandling::real();
  // Runs the set-up after the window is shown (the keychain, settings, sidecar, loops and
  // tray). Empty: on the shell's pool for blocking work.
  std::function<void(std::function<void()>)> run_rest;

  static std::shared_ptr<Platform> default_platform();
};

// A failure once it has returned (no tray) is logged and ends the application with 1.
Status setup(shell::Shell& shell, const std::vector<std::string>& args, const SetupSources& sources);

}  // namespace nw::app
