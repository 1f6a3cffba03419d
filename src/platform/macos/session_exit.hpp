#pragma once
// The way out when the system ends the application (a terminate request, the end of
// the user session) or a quit signal reaches the listener: ChatGPT, this process's
// children and every sidecar are killed, then the process ends with status 0.

#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/macos/process_control.hpp"
#include "platform/sidecar_pattern.hpp"

namespace nw::platform {

inline constexpr const char* kSystemPkill = "/usr/bin/pkill";
inline constexpr const char* kSystemPgrep = "/usr/bin/pgrep";
inline constexpr const char* kSystemKill = "/bin/kill";

struct CompanionSweep {
  ProcessControl control;
  pid_t own_pid = 0;
  std::string sidecar_pattern = kSidecarCommandPattern;
  // How pkill and pgrep pick out ChatGPT: its process name on macOS, the command line of
  // its window's browser profile on Linux.
  std::vector<std::string> chatgpt_match{"-x", kChatgptProcess};
  // Put before the match of every pkill run (Linux: our own user's processes only).
  std::vector<std::string> pkill_filter;
};

// Kills ChatGPT, then this process's children, then every process whose command line
// names the sidecar; unless the session is ending, waits until ChatGPT is gone. Every
// tool's failure is ignored.
void close_companions(const CompanionSweep& sweep, bool session);

// The sweep for this process: the system's own pkill, pgrep and kill by absolute path
// (a PATH that names others first has no say on the way out), their output on the null
// device (nobody reads it, and it must not reach a terminal or log that is going away).
CompanionSweep exit_sweep();

// close_companions(exit_sweep()), then exit status 0.
[[noreturn]] void exit_for_macos_shutdown(bool session);

}  // namespace nw::platform
