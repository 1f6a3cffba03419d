#include "chatgpt/notice_kind.hpp"

namespace nw::chatgpt {

const NoticeText& notice_text(Notice kind) {
  using std::chrono::seconds;
  static const std::array<NoticeText, kAllNotices.size()> kTexts{{
      {"Opening ChatGPT", "NimbusWard is opening ChatGPT so it can protect your prompts.", "info", seconds(45)},
      {"Restarting ChatGPT to protect your prompts",
       "It was running without NimbusWard. It will reopen once protection is on.", "info", seconds(45)},
      {"ChatGPT was closed to protect your prompts",
       "Another program is using the connection NimbusWard needs. ChatGPT will reopen once it is free.", "warn",
       seconds(45)},
      {"Reopening ChatGPT", "The connection is free again. NimbusWard is reopening ChatGPT.", "info", seconds(45)},
      {"NimbusWard is connected to ChatGPT", "ChatGPT is ready to use.", "info", seconds(7)},
      {"NimbusWard is still running", "It is in the tray and still protecting ChatGPT. Quit is on the tray menu.",
       "info", seconds(7)},
  }};
  return kTexts[static_cast<std::size_t>(kind)];
}

}  // namespace nw::chatgpt
