/*
 * Checks a quit reason against kSessionEndingReasons, formats it for the log, and leaves the
 * process through exit_for_macos_shutdown with that verdict.
 */
#include "platform/macos/quit_reason.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/logging.hpp"
#include "platform/macos/session_exit.hpp"

namespace nw::platform {

bool is_session_ending(std::uint32_t reason) {
  return std::find(kSessionEndingReasons.begin(), kSessionEndingReasons.end(), reason) !=
         kSessionEndingReasons.end();
}

std::string quit_reason_line(std::uint32_t reason) {
  // {:08x} pads to eight hex digits, so reason 0 logs "reason 00000000, session false".
  return fmt::format("macOS is quitting NimbusWard (reason {:08x}, session {})", reason, is_session_ending(reason));
}

void quit_for_reason(std::uint32_t reason) {
  log::platform().info("{}", quit_reason_line(reason));
  exit_for_macos_shutdown(is_session_ending(reason));
}

}  // namespace nw::platform
