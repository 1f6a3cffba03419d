#pragma once
// The external tools the platform layer drives, per operating system.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace nw::platform {

struct ToolPaths {
  std::string pgrep;
  std::string pkill;
  std::string kill;
  std::string lsof;
  std::string osascript;
  std::string open;
  std::string login_shell;  // run with "-lc" "command -v node"
  // Where a system-wide node is looked for before PATH.
  std::vector<std::filesystem::path> node_candidates;
  // The kernel keeps this many characters of a process name (0: no limit); pgrep -x
  // compares against the kept part.
  std::size_t process_name_limit = 0;
  // Put before pgrep's "-x NAME" (Linux: leave out zombies, which are not running but
  // stay listed until their parent, for an orphan the init process, reaps them).
  std::vector<std::string> pgrep_filter;
};

// macOS: the system's tools.
ToolPaths macos_tool_paths();

// Linux: Debian's pgrep, pkill, kill and lsof, the user's login shell, and our own
// stand-ins for open and osascript in `helper_dir`.
ToolPaths linux_tool_paths(const std::filesystem::path& helper_dir);

// The table for the operating system this was built for, with helpers found beside
// the executable (libexec/nimbusward-desktop).
ToolPaths default_tool_paths();

}  // namespace nw::platform
