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
  auto pkill = [&](const std::vector<std::string>& match) {
    std::vector<std::string> args{"-KILL"};
    args.insert(args.end(), sweep.pkill_filter.begin(), sweep.pkill_filter.end());
    args.insert(args.end(), match.begin(), match.end());
    (void)runner.run(control.tools.pkill, args, /*capture_output=*/false);
  };
  pkill(sweep.chatgpt_match);
  pkill({"-P", std::to_string(sweep.own_pid)});
  // Sidecars of earlier runs are not our children; their command line gives them away.
  // The tool table's filter keeps the search to our own user where it has one.
  auto search = control.tools.pgrep_filter;
  search.insert(search.end(), {"-f", sweep.sidecar_pattern});
  if (auto found = runner.run(control.tools.pgrep, search, /*capture_output=*/true)) {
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

CompanionSweep exit_sweep() {
  CompanionSweep sweep;
  sweep.control.runner =
      std::make_shared<PosixProcessRunner>(PosixProcessRunner::kDefaultToolLimit, ToolOutput::NullDevice);
  sweep.control.tools = default_tool_paths();
  sweep.control.tools.pkill = kSystemPkill;
  sweep.control.tools.pgrep = kSystemPgrep;
  sweep.control.tools.kill = kSystemKill;
  sweep.own_pid = ::getpid();
#ifndef __APPLE__
  // Our own profile's browser; only our own user's processes.
  sweep.chatgpt_match = {"-f", profile_process_pattern(chat_window_config().profile_dir)};
  sweep.pkill_filter = {"-U", std::to_string(::getuid())};
#endif
  return sweep;
}

void exit_for_macos_shutdown(bool session) {
  claim_process_exit();
  // Nothing new may start while the process table is swept.
  companion_spawns().close_and_drain(2000);
  close_companions(exit_sweep(), session);
  log::flush_all();
  ::_exit(0);
}

}  // namespace nw::platform
