#pragma once
// The one owner of the privacy sidecar's child process (`node server.mjs`) and of its
// lifecycle status. Every operation is synchronous, may block, and may be called from
// any thread. Lock order: `start_lock_` first; the short mutexes are never nested and
// never held across a wait.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <sys/types.h>
#include <unistd.h>

#include "base/result.hpp"
#include "net/service_access.hpp"
#include "platform.hpp"
#include "platform/process_runner.hpp"
#include "platform/tool_paths.hpp"
#include "sidecar/sidecar_status.hpp"
#include "platform/sidecar_pattern.hpp"

namespace nw::sidecar {

struct SidecarConfig {
  std::filesystem::path sidecar_dir;
  std::filesystem::path settings_path;
  std::shared_ptr<Platform> platform;  // for find_node
  std::optional<std::string> key;      // 64 lowercase hex digits
  std::string host = "127.0.0.1";
  std::uint16_t port = 8787;
  std::string cdp_url_prefix;  // how ChatGPT's page address begins; empty: the sidecar's default
  // Where ChatGPT's DevTools are served (0: the sidecar's default), and whether that
  // endpoint is our relay, which wants the sidecar's token: never sent anywhere else.
  std::uint16_t cdp_port = 0;
  bool cdp_relay = false;
  // The sweep before every spawn: tools, the command-line text that marks a sidecar,
  // and the pause that lets the killed ones go (spent only when something was killed;
  // `sweep_sleep` waits it out, a recorder in tests).
  std::shared_ptr<platform::ProcessRunner> runner;
  platform::ToolPaths tools;
  std::string sweep_pattern = platform::kSidecarCommandPattern;
  std::chrono::milliseconds sweep_pause{250};
  std::function<void(std::chrono::milliseconds)> sweep_sleep;
  // Only this user's processes are swept: an application run as root must not kill
  // other users' sidecars or listeners.
  uid_t owner = ::getuid();
  // Where each child's fresh access token is kept for the clients that talk to it; the
  // child gets it on standard input. Null: no token, and no request carries one.
  std::shared_ptr<net::ServiceAccess> access;
};

class Sidecar {
 public:
  explicit Sidecar(SidecarConfig config);
  ~Sidecar();  // leaves a running child alone: only stop() ends it
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  // Launches the child unless one is owned; an error text when it cannot.
  Status start();
  // Kills the child for good; start() and adopt_storage_key() do nothing afterwards.
  // Its "stopped" is the last status: nothing stores another one once stop() begins.
  void stop();
  SidecarStatus status() const;
  // Ignored once stop() has begun, so a start or a health pass that was under way
  // cannot bring back "starting" or "ready" during the quit.
  void set_status(SidecarStatus status);
  // Notices and forgets a child that has exited, without waiting.
  void reap_child();
  std::optional<pid_t> child_id() const;
  bool stopping() const { return stopping_; }
  // A key that arrived late: kept, and the sidecar restarted once to receive it.
  void adopt_storage_key(const std::string& key_hex);

  const SidecarConfig& config() const { return config_; }

 private:
  struct Child {
    pid_t pid = -1;
  };
  std::optional<std::filesystem::path> find_node() const;
  // `handover` is what the child reads on standard input (token and key lines).
  Result<Child> spawn(const std::filesystem::path& node, const std::filesystem::path& entry, bool with_token,
                      bool with_key, const std::string& handover) const;
  void kill_child(Child child) const;

  SidecarConfig config_;
  std::mutex start_lock_;
  mutable std::mutex key_mutex_;
  std::optional<std::string> key_;
  mutable std::shared_mutex status_mutex_;
  SidecarStatus status_;
  mutable std::mutex child_mutex_;
  std::optional<Child> child_;
  std::atomic<bool> stopping_{false};
};

// Kills whatever listens on the sidecar's port and every process whose command line
// carries the sweep pattern and, when a kill went through, pauses so they are gone
// before a new spawn. Returns how many kills went through.
int kill_stale_sidecar(const SidecarConfig& config);

}  // namespace nw::sidecar
