#include "lib/shutdown_allowance.hpp"

#include <atomic>

#include "platform/macos/companion_kill.hpp"
#include "platform/macos/quit_reason.hpp"

namespace nw::app {

namespace {
std::atomic<bool> g_shutdown_hook_installed{false};
}  // namespace

void install_shutdown_allowance(shell::Shell& shell) {
  platform::install_sigterm_handler();
  if (g_shutdown_hook_installed.load()) return;
#ifdef __APPLE__
  (void)shell;
  if (!platform::install_terminate_hook()) return;  // no delegate yet: the next call tries again
#else
  // The session manager's end-of-session request is this desktop's terminate request,
  // always with the session ending.
  if (!shell.on_session_end([] { platform::quit_for_reason(platform::kQuitReasonLogOut); })) return;
#endif
  g_shutdown_hook_installed = true;
}

}  // namespace nw::app
