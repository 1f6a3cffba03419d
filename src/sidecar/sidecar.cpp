/*
 * Runs the sidecar as a child node process and keeps its lifecycle status. start() reaps a dead
 * child, sweeps stale sidecars, finds node and makes a fresh access token; spawn() then launches
 * the child in the sidecar folder and writes the token and key lines to its standard input. stop()
 * and adopt_storage_key() take the child out under child_mutex_ and kill it outside the lock. The
 * stopping_ flag is checked again after each spawn and under the status lock, so a start or status
 * update still in flight cannot undo a quit.
 */
#include "sidecar/sidecar.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/process_runner.hpp"
#include "platform/spawn_gate.hpp"

extern char** environ;

namespace nw::sidecar {

namespace fs = std::filesystem;

namespace {

bool is_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

// The application's environment with the sidecar's own variables set (and any
// inherited values of them replaced).
std::vector<std::string> child_environment(const SidecarConfig& config, bool with_token, bool with_key) {
  // Variables set here win over inherited ones. With RAMPART_PORT=9000 inherited and port 8787
  // configured, the loop below drops the inherited entry and the end appends RAMPART_PORT=8787.
  std::vector<std::pair<std::string, std::string>> ours{
      {"RAMPART_HOST", config.host},
      {"RAMPART_PORT", std::to_string(config.port)},
      {"NIMBUSWARD_SETTINGS", config.settings_path.string()},
  };
  if (!config.cdp_url_prefix.empty()) ours.emplace_back("NIMBUSWARD_CDP_URL_PREFIX", config.cdp_url_prefix);
  if (config.cdp_port != 0) ours.emplace_back("NIMBUSWARD_CDP_PORT", std::to_string(config.cdp_port));
  if (config.cdp_relay) ours.emplace_back("NIMBUSWARD_CDP_RELAY", "1");
  if (with_token) ours.emplace_back("NIMBUSWARD_TOKEN_STDIN", "1");
  if (with_key) ours.emplace_back("NIMBUSWARD_KEY_STDIN", "1");
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto name = text.substr(0, text.find('='));
    // These three flags are always dropped from what is inherited, so only this call's with_token,
    // with_key and cdp_relay decide whether the child sees them.
    if (name == "NIMBUSWARD_KEY_STDIN" || name == "NIMBUSWARD_TOKEN_STDIN" || name == "NIMBUSWARD_CDP_RELAY") continue;
    bool replaced = false;
    for (const auto& [key, value] : ours) replaced = replaced || name == key;
    if (!replaced) environment.emplace_back(text);
  }
  for (const auto& [key, value] : ours) environment.push_back(key + "=" + value);
  return environment;
}

// A fresh access token: 32 bytes from the system's random source as 64 hex digits.
Result<std::string> new_access_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted. The loop retries on EINTR and
  // keeps filling from where the last call stopped until all 32 bytes are set.
  while (filled < sizeof bytes) {
    const auto n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err{fmt::format("no random bytes for the sidecar's access token: {}", std::strerror(errno))};
    filled += static_cast<std::size_t>(n);
  }
  std::string hex;
  // Each byte becomes two zero-padded lowercase digits, so a byte of 5 gives "05" and the token is
  // always 64 characters.
  for (unsigned char byte : bytes) hex += fmt::format("{:02x}", byte);
  return hex;
}

// Builds a null-terminated argv/envp array that points into `texts`. The strings must outlive the
// array and must not be resized while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Writes all of `text`; a child that closed its end must not take us down with SIGPIPE.
Status write_all(int fd, std::string_view text) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  // With SIGPIPE blocked in this thread, a write to a pipe whose reader is gone fails with EPIPE
  // instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  Status result = ok_status();
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      result = Err{written == 0 ? std::string("nothing was written") : std::string(std::strerror(errno))};
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  const timespec no_wait{0, 0};
  // Drains, without waiting, any SIGPIPE the writes left pending, so restoring the old mask below
  // does not deliver it.
  while (sigtimedwait(&pipe_signal, nullptr, &no_wait) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// How many of the processes the tool named were killed.
int kill_tokens(const SidecarConfig& config, const std::string& program, const std::vector<std::string>& args) {
  if (!config.runner) return 0;
  auto found = config.runner->run(program, args, /*capture_output=*/true);
  if (!found) return 0;
  const auto own_pid = std::to_string(::getpid());
  int killed = 0;
  // Each whitespace-separated token of the tool's output is taken as a process ID and passed to
  // `kill -9`. Only kills whose command reports success are counted; without a runner, or when the
  // tool fails, the count is 0.
  for (const auto& token : text::split_whitespace(text::replace_invalid_utf8(found.value().output))) {
    if (token == own_pid) continue;  // never ourselves, whatever else listens in this process
    auto kill = config.runner->run(config.tools.kill, {"-9", token}, /*capture_output=*/false);
    if (kill && kill.value().succeeded()) ++killed;
  }
  return killed;
}

}  // namespace

int kill_stale_sidecar(const SidecarConfig& config) {
  // The sweep has two passes, both limited to the owner's user ID. First, lsof finds listeners on
  // the sidecar's TCP port; -t prints bare process IDs and -nP skips name lookups. Then pgrep
  // finds processes whose full command line matches sweep_pattern.
  const auto owner = std::to_string(config.owner);
  // "-a": lsof ORs its selections unless told to AND them.
  int killed = kill_tokens(config, config.tools.lsof,
                           {"-a", "-u", owner, "-nP", "-iTCP:" + std::to_string(config.port), "-sTCP:LISTEN", "-t"});
  killed += kill_tokens(config, config.tools.pgrep, {"-U", owner, "-f", config.sweep_pattern});
  // A respawn after a crash finds nothing (our dead child was reaped): no pause then.
  if (killed > 0 && config.sweep_pause.count() > 0) {
    // When sweep_sleep is set it replaces the real sleep, so the pause can be recorded instead of
    // waited out.
    if (config.sweep_sleep) config.sweep_sleep(config.sweep_pause);
    else std::this_thread::sleep_for(config.sweep_pause);
  }
  return killed;
}

// key_ can take its value from config_ because config_ is declared, and so constructed, first. The
// reset below then empties the moved-from optional.
Sidecar::Sidecar(SidecarConfig config) : config_(std::move(config)), key_(std::move(config_.key)) {
  config_.key.reset();  // the key lives in one place, under its mutex
  // The child starts in this folder, so nothing may be relative to ours.
  std::error_code error;
  if (auto absolute = fs::absolute(config_.sidecar_dir, error); !error) config_.sidecar_dir = absolute;
}

Sidecar::~Sidecar() = default;

std::optional<fs::path> Sidecar::find_node() const {
  // The bundled runtimes are tried in order, the darwin-x64 one first, before the platform is
  // asked. With neither a bundled file nor a platform, the result is empty.
  for (const auto& bundled : {config_.sidecar_dir / "runtime" / "darwin-x64" / "node",
                              config_.sidecar_dir / "runtime" / "node"}) {
    if (is_file(bundled)) return bundled;
  }
  return config_.platform ? config_.platform->find_node() : std::nullopt;
}

Status Sidecar::start() {
  if (stopping_) return ok_status();
  std::lock_guard start(start_lock_);
  // Reaping first lets a start after a crash treat the dead child as gone and spawn a new one.
  reap_child();
  {
    std::lock_guard lock(child_mutex_);
    if (child_) return ok_status();
  }
  kill_stale_sidecar(config_);
  const auto node = find_node();
  if (!node) return Err{"could not find a `node` executable"};
  const auto entry = config_.sidecar_dir / "server.mjs";
  if (!is_file(entry)) return Err{fmt::format("sidecar entry not found at {}", entry.string())};
  log::sidecar().info("spawning sidecar: {} {}", node->string(), entry.string());

  std::optional<std::string> key;
  {
    std::lock_guard lock(key_mutex_);
    key = key_;
  }
  // Each child has a token of its own, handed over like the key, never anywhere else.
  std::string handover;
  if (config_.access) {
    // A new token is made on every start and stored in access before the child is spawned.
    auto token = new_access_token();
    if (!token) return Err{token.error()};
    config_.access->set_token(token.value());
    // The handover is the token line, then the key line: 64 hex digits and a newline, then the key
    // and a newline.
    handover = token.value() + "\n";
  }
  if (key) handover += *key + "\n";
  // Held until the child exists, so the kill path on the way out of the process sees it.
  auto pass = platform::companion_spawns().enter();
  if (!pass) return Err{"the application is exiting"};
  auto spawned = spawn(*node, entry, config_.access != nullptr, key.has_value(), handover);
  pass.reset();
  if (!spawned) return Err{spawned.error()};

  std::optional<Child> replaced;
  {
    std::unique_lock lock(child_mutex_);
    // stop() sets stopping_ before it takes child_mutex_ to remove the child. So either stop()
    // finds this child in child_, or this check sees the flag and kills the child here.
    if (stopping_) {
      lock.unlock();
      log::sidecar().info("sidecar spawned during quit - closing it");
      kill_child(spawned.value());
      return ok_status();
    }
    replaced = std::exchange(child_, spawned.value());
  }
  // Any child this one replaced is killed outside child_mutex_, because kill_child() blocks until
  // the process is reaped.
  if (replaced) kill_child(*replaced);
  set_status({SidecarStatus::Kind::Starting, {}});
  return ok_status();
}

Result<Sidecar::Child> Sidecar::spawn(const fs::path& node, const fs::path& entry, bool with_token, bool with_key,
                                      const std::string& handover) const {
  // An empty handover means no token and no key, so standard input becomes /dev/null instead of a
  // pipe.
  const bool piped = !handover.empty();
  int key_pipe[2] = {-1, -1};
  // O_CLOEXEC keeps the pipe ends out of other spawned processes. The dup2 onto standard input
  // creates a descriptor without that flag, so the child can still read it.
  if (piped && ::pipe2(key_pipe, O_CLOEXEC) != 0) return Err{std::string(std::strerror(errno))};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (piped) {
    posix_spawn_file_actions_adddup2(&actions, key_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Only standard input, output and error reach the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawn_file_actions_addchdir_np(&actions, config_.sidecar_dir.c_str());

  std::vector<std::string> args{node.string(), entry.string()};
  auto environment = child_environment(config_, with_token, with_key);
  auto argv = pointers(args);
  auto envp = pointers(environment);
  pid_t pid = -1;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = 0;
  platform::give_child_clean_signals(attributes, flags);
  posix_spawnattr_setflags(&attributes, flags);
  // posix_spawn reports failure through its return value, not errno, so that number is what
  // strerror describes below.
  const int failed = ::posix_spawn(&pid, node.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the read end is closed whether or not the spawn worked; only the child's
  // standard input keeps it open.
  if (piped) ::close(key_pipe[0]);
  if (failed != 0) {
    if (piped) ::close(key_pipe[1]);
    return Err{std::string(std::strerror(failed))};
  }
  if (piped) {
    if (auto written = write_all(key_pipe[1], handover); !written) {
      log::sidecar().error("could not hand the access token and storage key to the sidecar: {}", written.error());
    }
    ::close(key_pipe[1]);  // the child reads end of file after the lines
  }
  return Child{pid};
}

// SIGKILL cannot be caught, and the blocking waitpid reaps the child so no zombie is left. The
// wait is retried only when a signal interrupts it.
void Sidecar::kill_child(Child child) const {
  ::kill(child.pid, SIGKILL);
  while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void Sidecar::stop() {
  {
    // Under the status lock, so set_status() either stored before this or stores nothing.
    std::unique_lock lock(status_mutex_);
    stopping_ = true;
    status_ = SidecarStatus{SidecarStatus::Kind::Stopped, {}};
  }
  std::optional<Child> child;
  {
    std::lock_guard lock(child_mutex_);
    // The child is taken out under the lock and killed after the lock is released, since
    // kill_child() waits for the process to end.
    child = std::exchange(child_, std::nullopt);
  }
  if (child) kill_child(*child);
  // The sweep after the kill also catches this user's sidecar processes and port listeners that
  // this object does not own.
  kill_stale_sidecar(config_);
}

SidecarStatus Sidecar::status() const {
  std::shared_lock lock(status_mutex_);
  return status_;
}

void Sidecar::set_status(SidecarStatus status) {
  if (status.kind == SidecarStatus::Kind::Error) status.message = cut_message(std::move(status.message));
  std::unique_lock lock(status_mutex_);
  if (stopping_) return;  // stop() set it, and stored "stopped", under this lock
  status_ = std::move(status);
}

void Sidecar::reap_child() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return;
  int status = 0;
  const pid_t ended = ::waitpid(child_->pid, &status, WNOHANG);
  if (ended == 0) return;
  // A failed wait is logged and the child is kept, so a later call can try again.
  if (ended < 0) {
    log::sidecar().warn("sidecar wait failed: {}", std::strerror(errno));
    return;
  }
  log::sidecar().warn("sidecar exited ({})", describe_wait_status(status));
  child_.reset();
}

std::optional<pid_t> Sidecar::child_id() const {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->pid;
}

void Sidecar::adopt_storage_key(const std::string& key_hex) {
  if (stopping_) return;
  {
    std::lock_guard lock(key_mutex_);
    if (key_ == key_hex) return;
    key_ = key_hex;
  }
  if (stopping_) return;
  log::sidecar().info("storage key is ready; restarting the sidecar so remember can load");
  std::optional<Child> child;
  {
    std::lock_guard lock(child_mutex_);
    child = std::exchange(child_, std::nullopt);
  }
  if (child) kill_child(*child);
  // If stop() begins after this read, start() below sees stopping_ and returns without spawning.
  const bool was_stopping = stopping_;
  kill_stale_sidecar(config_);
  if (was_stopping) return;
  // start() sweeps again and reads key_ afresh, so the new child receives the key just stored.
  if (auto started = start(); !started) {
    log::sidecar().error("sidecar restart with the storage key failed: {}", started.error());
  }
}

}  // namespace nw::sidecar
