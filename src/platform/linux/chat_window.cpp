#include "platform/linux/chat_window.hpp"

#include <string_view>

#include "base/private_files.hpp"

namespace nw::platform {
namespace fs = std::filesystem;

ChatWindowConfig chat_window_config(const env::GetEnv& env) {
  ChatWindowConfig config;
  if (auto browser = env("NIMBUSWARD_BROWSER")) config.browsers = {*browser};
  if (auto url = env("NIMBUSWARD_CHATGPT_URL")) config.url = *url;
  fs::path data_home;
  if (auto xdg = env("XDG_DATA_HOME"); xdg && fs::path(*xdg).is_absolute()) {
    data_home = *xdg;
  } else {
    data_home = files::home_dir(env) / ".local" / "share";
  }
  config.profile_dir = data_home / "nimbusward-desktop" / "chatgpt-profile";
  return config;
}

Status prepare_profile_dir(const fs::path& profile_dir) {
  // Its folder first: other users must not even see what it holds, nor replace the
  // profile with a link of theirs.
  if (auto folder = files::ensure_private_dir(profile_dir.parent_path()); !folder) return folder;
  return files::ensure_private_dir(profile_dir);
}

std::string profile_process_pattern(const fs::path& profile_dir) {
  // "[-]" is a plain "-" to the regular expression but not to itself.
  std::string pattern = "[-]-user-data-dir=";
  for (char c : profile_dir.string()) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  // The whole path: a profile whose path merely begins like ours is somebody else's.
  pattern += "( |$)";
  return pattern;
}

std::vector<std::string> chat_window_arguments(const ChatWindowConfig& config, bool running_as_root) {
  std::vector<std::string> args{
      "--app=" + config.url,
      "--user-data-dir=" + config.profile_dir.string(),
      // Never a TCP port: any local program of any user could use that one.
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
  };
  // The browser refuses to start as root with its sandbox on.
  if (running_as_root) args.push_back("--no-sandbox");
  return args;
}

}  // namespace nw::platform
