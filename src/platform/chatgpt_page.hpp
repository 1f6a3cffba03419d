#pragma once
// How ChatGPT's page begins as the debug port lists it: ChatGPT's own app scheme on
// macOS, the web address shown in the app window on Linux. The probes and the sidecar
// look for the same prefix.

#include <string>
#include <string_view>

#include "base/environment.hpp"

namespace nw::platform {

#ifdef __APPLE__
inline constexpr std::string_view kChatgptPagePrefix = "app://";
#else
inline constexpr std::string_view kChatgptPagePrefix = "https://chatgpt.com/";
#endif

// The prefix in force: on Linux NIMBUSWARD_CHATGPT_URL replaces ChatGPT's address (a
// local page in tests), else the constant above.
std::string chatgpt_page_prefix(const env::GetEnv& env = env::process_env);

}  // namespace nw::platform
