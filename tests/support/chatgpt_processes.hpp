#pragma once
// What the end-to-end tests ask of the process table about ChatGPT (the stand-in).

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "child_process.hpp"

namespace nw::test {

// "pid args…" of every process named ChatGPT; a zombie waiting for the init process to
// reap it does not count.
inline std::string chatgpt_processes() { return capture_output("pgrep -r R,S,D,T,t,I -a -x ChatGPT || true"); }

// Started with its DevTools open to the application: on port 9222 on macOS, on the
// application's pipe on Linux.
inline bool chatgpt_has_debug_port() {
#ifdef __APPLE__
  return chatgpt_processes().find("--remote-debugging-port=9222") != std::string::npos;
#else
  return chatgpt_processes().find("--remote-debugging-pipe") != std::string::npos;
#endif
}

// The relay's port the application logged ("ChatGPT's DevTools relay is on 127.0.0.1:N"), or 0.
inline unsigned short devtools_relay_port(const std::string& log) {
  constexpr std::string_view kLine = "ChatGPT's DevTools relay is on 127.0.0.1:";
  const auto at = log.find(kLine);
  return at == std::string::npos ? 0 : static_cast<unsigned short>(std::stoi(log.substr(at + kLine.size(), 5)));
}

// The stand-in's page address, which the application then takes for ChatGPT's.
inline constexpr const char* kStandinPage = "app://-/index.html";

// Makes the stand-in the ChatGPT the application opens for a user whose home is `home`:
// on macOS from ~/Applications, on Linux as the "browser" of ChatGPT's window (with
// the profile under `home`). Returns the environment the application needs for that.
inline std::map<std::string, std::string> install_chatgpt_standin(const std::filesystem::path& home,
                                                                  const std::filesystem::path& bundle) {
  std::filesystem::create_directories(home / "Applications");
  std::filesystem::create_directory_symlink(bundle, home / "Applications" / "ChatGPT.app");
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", (home / ".local" / "share").string()},
          {"NIMBUSWARD_BROWSER", (bundle / "Contents" / "MacOS" / "ChatGPT").string()},
          {"NIMBUSWARD_CHATGPT_URL", kStandinPage}};
}

// The argument that makes a hand-started stand-in the window of that user's ChatGPT profile.
inline std::string chatgpt_profile_argument(const std::filesystem::path& home) {
  return "--user-data-dir=" + (home / ".local" / "share" / "nimbusward-desktop" / "chatgpt-profile").string();
}

inline void kill_every_chatgpt() {
  capture_output("pkill -KILL -x ChatGPT; true");
  eventually([] { return chatgpt_processes().empty(); }, std::chrono::seconds(3));
}

}  // namespace nw::test
