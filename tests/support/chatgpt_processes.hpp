#pragma once
// What the end-to-end tests ask of the process table about ChatGPT (the stand-in).

#include <chrono>
#include <filesystem>
#include <string>

#include "child_process.hpp"

namespace nw::test {

// "pid args…" of every process named ChatGPT; a zombie waiting for the init process to
// reap it does not count.
inline std::string chatgpt_processes() { return capture_output("pgrep -r R,S,D,T,t,I -a -x ChatGPT || true"); }

inline bool chatgpt_has_debug_port() {
  return chatgpt_processes().find("--remote-debugging-port=9222") != std::string::npos;
}

// Puts the stand-in where the application looks for ChatGPT under `home`.
inline void install_chatgpt_standin(const std::filesystem::path& home, const std::filesystem::path& bundle) {
  std::filesystem::create_directories(home / "Applications");
  std::filesystem::create_directory_symlink(bundle, home / "Applications" / "ChatGPT.app");
}

inline void kill_every_chatgpt() {
  capture_output("pkill -KILL -x ChatGPT; true");
  eventually([] { return chatgpt_processes().empty(); }, std::chrono::seconds(3));
}

}  // namespace nw::test
