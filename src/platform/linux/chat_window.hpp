#pragma once
// ChatGPT on Linux: chatgpt.com in an app window of Chromium (or Google Chrome) with a
// browser profile of its own, so that its DevTools never expose the user's other
// browser windows.

#include <filesystem>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/result.hpp"

namespace nw::platform {

struct ChatWindowConfig {
  // Looked for in this order on PATH; NIMBUSWARD_BROWSER names another (a program on
  // PATH or a full path).
  std::vector<std::string> browsers{"chromium", "google-chrome-stable", "google-chrome"};
  std::string url = "https://chatgpt.com/";
  std::filesystem::path profile_dir;
};

// From the environment: NIMBUSWARD_BROWSER, NIMBUSWARD_CHATGPT_URL, and the profile in
// $XDG_DATA_HOME (or ~/.local/share)/nimbusward-desktop/chatgpt-profile, ~ from the
// user's account when $HOME is unset.
ChatWindowConfig chat_window_config(const env::GetEnv& env = env::process_env);

// Creates the profile and its nimbusward-desktop folder with mode 0700, tightens them
// when looser, and refuses a link or another user's folder at either place.
Status prepare_profile_dir(const std::filesystem::path& profile_dir);

// A pgrep/pkill -f pattern for the processes of that profile and no other. It does not
// match its own text, so a pkill running with it is never mistaken for the browser.
std::string profile_process_pattern(const std::filesystem::path& profile_dir);

// The browser's arguments for ChatGPT's window with its DevTools on the pipe
// (descriptors 3 and 4, see devtools_pipe.hpp).
std::vector<std::string> chat_window_arguments(const ChatWindowConfig& config, bool running_as_root);

}  // namespace nw::platform
