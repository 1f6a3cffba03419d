/*
 * Runs the chat window on Linux as an app window of a browser found on PATH. browser() searches
 * for it and caches the answer for install_ttl. relaunch_chatgpt_with_cdp stops any matching
 * window, prepares the profile and starts the browser detached with a fresh DevTools pipe. It then
 * hands our ends of that pipe to the receiver or keeps them itself. Every stop path matches
 * processes by the profile's command-line pattern, limited to this user, and signals TERM, KILL or
 * both, polling until none match.
 */
#include "platform/linux/linux_platform.hpp"

#include <unistd.h>

#include "base/logging.hpp"
#include "platform/linux/autostart.hpp"
#include "platform/macos/keychain_storage_key.hpp"
#include "platform/secret_service_keychain.hpp"
#include "platform/spawn_gate.hpp"

namespace nw::platform {
namespace fs = std::filesystem;

namespace {

// The error_code overload turns filesystem errors into false instead of throwing, and access
// checks execute permission for the real user.
bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// A name containing a slash is checked as given. Otherwise the PATH folders are tried in order and
// the first hit wins: with PATH "/opt/b::/usr/bin" and "x", it tries /opt/b/x, skips the empty
// entry, then tries /usr/bin/x.
std::optional<std::string> locate(const std::string& program, const env::GetEnv& env) {
  if (program.find('/') != std::string::npos) {
    if (is_executable_file(program)) return program;
    return std::nullopt;
  }
  // With no PATH set, a fixed default folder list is searched instead.
  const auto search_path = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::string_view rest = search_path;
  while (!rest.empty()) {
    const auto end = rest.find(':');
    const auto folder = rest.substr(0, end);
    if (!folder.empty() && is_executable_file(fs::path(folder) / program)) return (fs::path(folder) / program).string();
    // The last folder has no ':', so find returns npos and the empty rest ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return std::nullopt;
}

}  // namespace

LinuxPlatform::LinuxPlatform(LinuxPlatformConfig config, std::shared_ptr<Keychain> keychain)
    : config_(std::move(config)),
      keychain_(std::move(keychain)),
      pattern_(profile_process_pattern(config_.window.profile_dir)) {}

// A cached answer, including a cached "none found", is reused while younger than install_ttl. The
// lock is dropped during the search, so two concurrent misses both search and the later write
// wins.
std::optional<std::string> LinuxPlatform::browser() {
  const auto& timing = config_.control.timing;
  {
    std::lock_guard lock(install_cache_mutex_);
    if (install_cache_ && timing.now() - install_cache_->second < timing.install_ttl) return install_cache_->first;
  }
  std::optional<std::string> found;
  // Candidates are tried in configured order and the first one located stops the loop.
  for (const auto& candidate : config_.window.browsers) {
    if ((found = locate(candidate, config_.control.env))) break;
  }
  std::lock_guard lock(install_cache_mutex_);
  install_cache_ = {found, timing.now()};
  return found;
}

bool LinuxPlatform::chatgpt_installed() { return browser().has_value(); }

void LinuxPlatform::invalidate_install_cache() {
  std::lock_guard lock(install_cache_mutex_);
  install_cache_.reset();
}

// pattern_ comes from the profile directory, so only browsers running this profile match.
bool LinuxPlatform::chatgpt_running() { return any_process_matches(config_.control, {"-f", pattern_}); }

bool LinuxPlatform::chatgpt_installer_running() { return process_running(config_.control, kInstallerProcess); }

bool LinuxPlatform::installer_blocks_closing() {
  if (!chatgpt_installer_running()) return false;
  log::platform().info("ChatGPT installer is running - not closing ChatGPT");
  return true;
}

void LinuxPlatform::signal_window(const std::string& signal) {
  // Our own processes only: pkill takes the same owner filter as pgrep.
  (void)config_.control.runner->run(config_.control.tools.pkill,
                                    {signal, "-U", std::to_string(::getuid()), "-f", pattern_},
                                    /*capture_output=*/false);
}

// Polls until no process matches or the limit passes.
void LinuxPlatform::wait_for_window_to_close(std::chrono::milliseconds limit) {
  wait_while(config_.control.timing, limit, [this] { return chatgpt_running(); });
}

// SIGKILL is sent only if the pattern still matches after term_wait.
void LinuxPlatform::terminate_then_kill() {
  signal_window("-TERM");
  wait_for_window_to_close(config_.control.timing.term_wait);
  if (!chatgpt_running()) return;
  signal_window("-KILL");
  wait_for_window_to_close(config_.control.timing.kill_wait);
}

// Applies only to pipes handed out after this call.
void LinuxPlatform::set_devtools_pipe_receiver(DevtoolsPipeReceiver receiver) {
  std::lock_guard lock(pipe_mutex_);
  pipe_receiver_ = std::move(receiver);
}

// The port is ignored because DevTools go over the pipe.
Status LinuxPlatform::relaunch_chatgpt_with_cdp(std::uint16_t /*debug_port*/) {
  if (chatgpt_installer_running()) return Err{"ChatGPT installer is running"};
  const auto program = browser();
  if (!program) {
    // The cache is dropped so the next check searches again instead of reusing a stale hit.
    invalidate_install_cache();
    return Err{"no Chromium or Google Chrome to open ChatGPT in"};
  }
  // Even when nothing runs: a half-started window may not be visible yet.
  terminate_then_kill();

  // The profile holds the user's ChatGPT session: theirs alone.
  if (auto prepared = prepare_profile_dir(config_.window.profile_dir); !prepared) {
    return Err{"cannot prepare ChatGPT's profile: " + prepared.error()};
  }

  // Held until the browser has started, so the kill path on the way out of the process sees it.
  auto pass = companion_spawns().enter();
  // A refused pass means the exit path has closed the gate, so nothing new may be started.
  if (!pass) return Err{"the application is exiting"};
  // Creating the pipe after the gate means a failure here just releases the pass when it goes out
  // of scope.
  auto pipe = make_devtools_pipe();
  if (!pipe) return Err{pipe.error()};
  // The descriptor list order, reader first and then writer, is what makes them the browser's
  // descriptors 3 and 4.
  auto started = config_.control.runner->start_detached_with(
      *program, chat_window_arguments(config_.window, config_.running_as_root),
      {pipe.value().browser_reads.get(), pipe.value().browser_writes.get()});
  if (!started) {
    invalidate_install_cache();
    return started;
  }
  // Only the browser keeps its ends now: once it is gone, our reads see the end.
  pipe.value().browser_reads.reset();
  pipe.value().browser_writes.reset();
  // The lock is held while the receiver runs, so the receiver must not call
  // set_devtools_pipe_receiver, which takes this same non-recursive mutex.
  std::lock_guard lock(pipe_mutex_);
  if (pipe_receiver_) {
    // Closes any pipe still held from an earlier window once a receiver is present.
    unclaimed_pipe_.reset();
    pipe_receiver_(std::move(pipe.value().ours));
  } else {
    // Replacing the optional closes the previous unclaimed pipe, so only the newest window's ends
    // stay open.
    unclaimed_pipe_ = std::move(pipe.value().ours);
  }
  return started;
}

void LinuxPlatform::quit_chatgpt() {
  // The installer check comes first, so no signal is sent while the installer runs.
  if (installer_blocks_closing()) return;
  if (!chatgpt_running()) return;
  log::platform().info("closing ChatGPT");
  terminate_then_kill();
}

// Skips SIGTERM entirely and waits force_kill_wait after the single SIGKILL.
void LinuxPlatform::force_quit_chatgpt() {
  if (installer_blocks_closing()) return;
  if (!chatgpt_running()) return;
  log::platform().info("killing ChatGPT");
  signal_window("-KILL");
  wait_for_window_to_close(config_.control.timing.force_kill_wait);
}

std::optional<fs::path> LinuxPlatform::find_node() { return platform::find_node(config_.control); }

// config_dir is unused because the key lives in the keychain.
Result<storage_key::Key> LinuxPlatform::storage_key(const fs::path& /*config_dir*/) {
  return read_or_create_storage_key(*keychain_);
}

Result<storage_key::Key> LinuxPlatform::storage_key_prompt(const fs::path& /*config_dir*/) {
  // A locked collection hides whether the key exists, so this read may have to create it.
  return unlock_then_read_or_create_storage_key(*keychain_);
}

// A failure is only logged, and callers get no result.
void LinuxPlatform::set_launch_at_login(bool enabled) {
  if (auto done = set_autostart_entry(config_.autostart_entry, config_.executable, enabled); !done) {
    log::platform().warn("could not {} the autostart entry: {}", enabled ? "write" : "remove", done.error());
  }
}

std::shared_ptr<LinuxPlatform> make_linux_platform() {
  LinuxPlatformConfig config;
  config.control.runner = std::make_shared<PosixProcessRunner>();
  config.control.tools = default_tool_paths();
  config.window = chat_window_config();
  config.autostart_entry = autostart_entry_path();
  std::error_code error;
  // On failure the error is set, and the path is replaced by a bare fallback name below.
  auto executable = fs::read_symlink("/proc/self/exe", error).string();
  // A binary replaced by a package upgrade reads "… (deleted)"; the path is what counts.
  if (constexpr std::string_view kDeleted = " (deleted)"; executable.ends_with(kDeleted)) {
    // For example, "/opt/x/app (deleted)" becomes "/opt/x/app".
    executable.resize(executable.size() - kDeleted.size());
  }
  config.executable = error ? fs::path("nimbusward-desktop") : fs::path(executable);
  // The effective uid decides this, and it shapes the window's arguments.
  config.running_as_root = ::geteuid() == 0;
  return std::make_shared<LinuxPlatform>(std::move(config), std::make_shared<SecretServiceKeychain>());
}

}  // namespace nw::platform
