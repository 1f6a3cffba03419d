#pragma once
// Why the system asks the application to terminate: the four-character codes of the
// terminate request's quit reason that mean the user session is ending.

#include <array>
#include <cstdint>
#include <string>

namespace nw::platform {

inline constexpr std::uint32_t kQuitReasonKeyword = 0x7768793F;  // 'why?'
inline constexpr std::uint32_t kQuitReasonLogOut = 0x6C6F676F;   // 'logo'
inline constexpr std::array<std::uint32_t, 5> kSessionEndingReasons = {
    kQuitReasonLogOut,  // 'logo'
    0x72657374,         // 'rest' restart
    0x726C676F,         // 'rlgo' log out, really
    0x72727374,         // 'rrst' restart, really
    0x73687574,         // 'shut' shut down
};

// Any other value, 0 (no reason) included, is an ordinary quit.
bool is_session_ending(std::uint32_t reason);

// Logs the reason and leaves through exit_for_macos_shutdown; used by the terminate
// hook and, on Linux, by the session manager's end-of-session request.
[[noreturn]] void quit_for_reason(std::uint32_t reason);

// "macOS is quitting NimbusWard (reason 6c6f676f, session true)".
std::string quit_reason_line(std::uint32_t reason);

#ifdef __APPLE__
// Puts the terminate hook in place of the application delegate's
// applicationShouldTerminate:; false while AppKit has no delegate yet.
bool install_terminate_hook();
#endif

}  // namespace nw::platform
