#pragma once
// The macOS module's functions that drive command-line tools: finding processes,
// signalling ChatGPT, waiting for it to go, and locating its application bundle.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "platform/process_runner.hpp"
#include "platform/tool_paths.hpp"

namespace nw::platform {

inline constexpr const char* kChatgptProcess = "ChatGPT";
inline constexpr const char* kInstallerProcess = "ChatGPTInstaller";
inline constexpr const char* kChatgptBundle = "ChatGPT.app";
inline constexpr const char* kBundleIds[] = {"com.openai.codex", "com.openai.chat"};

// Every wait and limit of the process control, shortened in tests.
struct ProcessTiming {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds poll_step{150};
  std::chrono::milliseconds term_wait{5000};        // after SIGTERM
  std::chrono::milliseconds kill_wait{3000};        // after SIGKILL that followed SIGTERM
  std::chrono::milliseconds force_kill_wait{2000};  // after a SIGKILL on its own
  std::chrono::milliseconds shutdown_wait{3000};    // wait_until_chatgpt_exits
  std::chrono::milliseconds install_ttl{30000};
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: std::this_thread::sleep_for
};

struct ProcessControl {
  std::shared_ptr<ProcessRunner> runner;
  ToolPaths tools;
  ProcessTiming timing;
  env::GetEnv env = env::process_env;
  std::filesystem::path system_applications = "/Applications";
};

bool process_running(const ProcessControl& control, const std::string& name);

// Whether pgrep finds a live process for `match` ("-x NAME", "-f PATTERN", …).
bool any_process_matches(const ProcessControl& control, const std::vector<std::string>& match);

// Polls `condition` every poll_step until it is false or `limit` has passed; checks
// before sleeping.
void wait_while(const ProcessTiming& timing, std::chrono::milliseconds limit, const std::function<bool()>& condition);

// `signal` is "-TERM" or "-KILL"; the outcome is not looked at.
void signal_chatgpt(const ProcessControl& control, const std::string& signal);

// Polls every poll_step until ChatGPT is gone or `limit` has passed; checks before sleeping.
void wait_for_chatgpt_to_exit(const ProcessControl& control, std::chrono::milliseconds limit);
void wait_until_chatgpt_exits(const ProcessControl& control);

std::optional<std::filesystem::path> resolve_chatgpt_app(const ProcessControl& control);

// A node executable: the tool table's candidates, then each PATH folder, then what the
// user's login shell finds.
std::optional<std::filesystem::path> find_node(const ProcessControl& control);

// An application on a mounted volume or in a Trash folder does not count as installed.
bool is_rejected_bundle_path(const std::string& path);

}  // namespace nw::platform
