#include "lib/app_events.hpp"

#include <boost/asio/post.hpp>

#include "base/logging.hpp"
#include "net/runtime.hpp"
#include "lib/main_window.hpp"
#include "lib/quit.hpp"
#include "lib/shutdown_allowance.hpp"
#include "lib/switches.hpp"
#include "lib/tray.hpp"
#include "state.hpp"

namespace nw::app {

using shell::Shell;

void on_second_launch(Shell& shell, const std::vector<std::string>& args, const std::string& /*cwd*/) {
  if (has_switch(args, kQuitSwitch)) {
    log::app().info("{} from a second launch - quitting", kQuitSwitch);
    // Closing ChatGPT waits for it for seconds: not on the task runner's threads.
    boost::asio::post(shell.runtime().blocking_pool(), [&shell] { quit_sequence(shell); });
    return;
  }
  show_main(shell);
}

bool on_window_event(Shell& shell, const std::string& label, shell::WindowEvent event) {
  if (label != kMainWindow || event != shell::WindowEvent::CloseRequested) return false;
  if (auto backend = shell.state<Backend>()) {
    if (!backend->settings->snapshot().toldTray) {
      backend->settings->update([](AppSettings& settings) { settings.toldTray = true; });
      if (backend->chatgpt) backend->chatgpt->notify(chatgpt::Notice::StillRunning);
    }
  }
  (void)shell.hide_window(label);
  return true;
}

void on_run_event(Shell& shell, shell::RunEvent event) {
  install_shutdown_allowance(shell);
  if (event != shell::RunEvent::ExitRequested && event != shell::RunEvent::Exit) return;
  // Every way out closes ChatGPT, then the sidecar.
  close_companions_in_order(shell);
}

}  // namespace nw::app
