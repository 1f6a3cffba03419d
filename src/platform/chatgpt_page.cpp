/*
 * Picks the page prefix: on non-Apple builds NIMBUSWARD_CHATGPT_URL replaces the built-in
 * constant.
 */
#include "platform/chatgpt_page.hpp"

namespace nw::platform {

std::string chatgpt_page_prefix(const env::GetEnv& env) {
#ifndef __APPLE__
  if (auto address = env("NIMBUSWARD_CHATGPT_URL")) return *address;
#endif
  return std::string(kChatgptPagePrefix);
}

}  // namespace nw::platform
