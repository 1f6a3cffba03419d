#pragma once
// SIGTERM, SIGINT and SIGHUP end the application at once and take ChatGPT and every
// sidecar with it: once NimbusWard is gone nothing would cloak prompts in ChatGPT's page.

#include <climits>
#include <cstddef>
#include <string_view>

namespace nw::platform {

// Room for ChatGPT's pattern on Linux: a profile path of PATH_MAX bytes, each of them
// escaped, and the fixed parts around it.
inline constexpr std::size_t kChatgptPatternCapacity = 2 * PATH_MAX + 64;

// Installs kill_companions_and_exit for SIGTERM, then SIGINT, then SIGHUP (the
// terminal the application was started from went away). Repeated on every call,
// since a signal listener registered since may have replaced it; logs once.
void install_sigterm_handler();

// The handler itself: kills ChatGPT, this process's children and any sidecar with
// SIGKILL, then ends the process with status 0. Async-signal-safe: everything it
// needs was prepared before the handler was installed.
[[noreturn]] void kill_companions_and_exit(int signal_number);

// Makes the calling thread the one that ends the process: any other thread that calls
// this afterwards, or that crashes or aborts from now on (killing our children can make
// libraries that talk to them fail), waits for the exit instead. Async-signal-safe.
void claim_process_exit() noexcept;

// Fills the handler's argument vectors, before any handler that reads them is in place:
// install_sigterm_handler does so once, with the pattern of our own ChatGPT profile
// (unused on macOS, where ChatGPT has a process name). A pattern too long to hold
// leaves ChatGPT out of the handler's kills, with a warning, rather than kill by a
// shortened one.
void prepare_kill_vectors(std::string_view chatgpt_pattern);

// The three argument vectors the handler runs, each ending in a null pointer; a vector
// whose first element is null is skipped.
struct KillCommands {
  char* const* chatgpt;
  char* const* children;
  char* const* sidecars;
};
KillCommands kill_commands() noexcept;

}  // namespace nw::platform
