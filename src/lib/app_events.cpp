#include "lib/app_events.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

namespace {

// The first close tells the user the application is still in the tray, once ever.
void tell_tray_once(Backend& backend) {
  if (backend.settings->snapshot().toldTray) return;
  backend.settings->update([](AppSettings& settings) { settings.toldTray = true; });
  if (backend.chatgpt) backend.chatgpt->notify(chatgpt::Notice::StillRunning);
}

// The window is shown before set-up has the settings: a close that early is told about
// once they are in, looked for every few milliseconds for as long as set-up may take.
boost::asio::awaitable<void> tell_tray_when_set_up(Shell& shell) {
  constexpr auto kLookEvery = std::chrono::milliseconds(20);
  constexpr int kLooks = 1500;  // 30 s
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (int look = 0; look < kLooks; ++look) {
    if (auto backend = shell.state<Backend>()) {
      // The settings store may wait for the sidecar's hold on the file: not on the runner.
      boost::asio::post(shell.runtime().blocking_pool(), [backend] { tell_tray_once(*backend); });
      co_return;
    }
    timer.expires_after(kLookEvery);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

// Registered with the shell by the first close that finds no state: one wait a shell.
struct TrayHintAwaited {};

}  // namespace

bool on_window_event(Shell& shell, const std::string& label, shell::WindowEvent event) {
  if (label != kMainWindow || event != shell::WindowEvent::CloseRequested) return false;
  if (auto backend = shell.state<Backend>()) {
    tell_tray_once(*backend);
  } else if (shell.manage(std::make_shared<TrayHintAwaited>())) {
    boost::asio::co_spawn(shell.runtime().executor(), tell_tray_when_set_up(shell), boost::asio::detached);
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
