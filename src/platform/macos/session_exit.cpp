#include "platform/macos/session_exit.hpp"

#include <unistd.h>

#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/linux/chat_window.hpp"
#include "platform/macos/companion_kill.hpp"
#include "platform/spawn_gate.hpp"

namespace nw::platform {


void close_companions(const CompanionSweep& sweep, bool session) {
  const auto& control = sweep.control;
  auto& runner = *control.runner;
  std::vector<std::string> kill_chatgpt{"-KILL"};
  kill_chatgpt.insert(kill_chatgpt.end(), sweep.chatgpt_match.begin(), sweep.chatgpt_match.end());
  (void)runner.run(control.tools.pkill, kill_chatgpt, /*capture_output=*/false);
  (void)runner.run(control.tools.pkill, {"-KILL", "-P", std::to_string(sweep.own_pid)}, /*capture_output=*/false);
  // Sidecars of earlier runs are not our children; their command line gives them away.
  if (auto found = runner.run(control.tools.pgrep, {"-f", sweep.sidecar_pattern}, /*capture_output=*/true)) {
    for (const auto& pid : text::split_whitespace(text::replace_invalid_utf8(found.value().output))) {
      (void)runner.run(control.tools.kill, {"-9", pid}, /*capture_output=*/false);
    }
  }
  // At the end of a session the system takes ChatGPT down itself and waits for no one.
  if (!session) {
    wait_while(control.timing, control.timing.shutdown_wait,
               [&] { return any_process_matches(control, sweep.chatgpt_match); });
  }
}

void exit_for_macos_shutdown(bool session) {
  claim_process_exit();
  // Nothing new may start while the process table is swept.
  companion_spawns().close_and_drain(2000);
  CompanionSweep sweep;
  sweep.control.runner = std::make_shared<PosixProcessRunner>();
  sweep.control.tools = default_tool_paths();
  sweep.own_pid = ::getpid();
#ifndef __APPLE__
  sweep.chatgpt_match = {"-f", profile_process_pattern(chat_window_config().profile_dir)};
#endif
  close_companions(sweep, session);
  log::flush_all();
  ::_exit(0);
}

}  // namespace nw::platform
