#pragma once
// The six kinds of notice the ChatGPT supervision raises, with what each one says.

#include <array>
#include <chrono>
#include <string_view>

namespace nw::chatgpt {

enum class Notice { Opening, Restarting, ClosedForPort, Reopening, Connected, StillRunning };

inline constexpr std::array kAllNotices{Notice::Opening,   Notice::Restarting, Notice::ClosedForPort,
                                        Notice::Reopening, Notice::Connected,  Notice::StillRunning};

struct NoticeText {
  std::string_view title;
  std::string_view body;
  std::string_view tone;  // "info" or "warn"
  std::chrono::seconds lifetime;
};

const NoticeText& notice_text(Notice kind);

}  // namespace nw::chatgpt
