/*
 * Fills the ToolPaths table through which the platform layer finds its external tools. macOS gets
 * fixed system paths. Linux gets system tools plus helpers from a directory derived from the
 * running executable, the user's login shell, and a pgrep filter limited to this user.
 * default_tool_paths picks the table at compile time.
 */
#include "platform/tool_paths.hpp"

#include <cstdlib>

#include <pwd.h>
#include <unistd.h>

namespace nw::platform {
namespace fs = std::filesystem;

namespace {

// SHELL counts only when it holds an absolute path; otherwise the password database entry is used,
// and /bin/sh when that gives nothing.
std::string user_login_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && *shell == '/') return shell;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_shell != nullptr) {
    return entry->pw_shell;
  }
  return "/bin/sh";
}

}  // namespace

ToolPaths macos_tool_paths() {
  ToolPaths paths;
  paths.pgrep = "pgrep";
  paths.pkill = "pkill";
  paths.kill = "/bin/kill";
  paths.lsof = "/usr/sbin/lsof";
  paths.osascript = "/usr/bin/osascript";
  paths.open = "/usr/bin/open";
  paths.login_shell = "/bin/zsh";
  paths.node_candidates = {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"};
  return paths;
}

ToolPaths linux_tool_paths(const fs::path& helper_dir) {
  ToolPaths paths;
  paths.pgrep = "pgrep";
  paths.pkill = "pkill";
  paths.kill = "/bin/kill";
  paths.lsof = "/usr/bin/lsof";
  // Debian's /bin/open is another program; these are ours.
  paths.osascript = (helper_dir / "osascript").string();
  paths.open = (helper_dir / "open").string();
  paths.login_shell = user_login_shell();
  paths.node_candidates = {"/usr/local/bin/node", "/usr/bin/node"};
  paths.process_name_limit = 15;  // TASK_COMM_LEN - 1
  // Only our own processes: another user's that happen to match are none of ours.
  paths.pgrep_filter = {"-r", "R,S,D,T,t,I", "-U", std::to_string(::getuid())};
  return paths;
}

ToolPaths default_tool_paths() {
#ifdef __APPLE__
  return macos_tool_paths();
#else
  std::error_code error;
  auto executable = fs::read_symlink("/proc/self/exe", error);
  // An executable at /usr/bin/app gives the prefix /usr, so helpers come from
  // /usr/libexec/nimbusward-desktop; an unreadable link falls back to /usr as well.
  auto prefix = error ? fs::path("/usr") : executable.parent_path().parent_path();
  return linux_tool_paths(prefix / "libexec" / "nimbusward-desktop");
#endif
}

}  // namespace nw::platform
