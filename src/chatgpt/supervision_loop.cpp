#include "chatgpt/supervision_loop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.hpp"

namespace nw::chatgpt {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// ChatGPT runs: leave it, close it for the port, or restart it.
asio::awaitable<void> supervise_running(ChatGptLauncher& launcher) {
  const auto& probes = launcher.probes();
  const auto& timing = launcher.timing();
  if (co_await probes.nimbusward_connected()) {
    launcher.mark_our_page();
    launcher.reset_relaunch_if_free();
    launcher.attached();
    co_return;
  }
  if (co_await launcher.leave_page_reload_alone()) {
    log::chatgpt().debug("ChatGPT is reloading its page - leaving the process alone");
    co_return;
  }
  const bool cdp = co_await probes.chatgpt_cdp_ready();
  if (!cdp && co_await launcher.window_away_from_chatgpt()) {
    launcher.clear_attach();
    co_return;
  }
  if (cdp && !co_await probes.sidecar_ready()) {
    launcher.clear_attach();
    co_return;
  }
  if (launcher.attach_pending(cdp)) {
    log::chatgpt().debug("sidecar is attaching to ChatGPT's debug port - leaving it alone this tick");
    co_return;
  }

  // The debug port held by another program: close ChatGPT rather than let it run unprotected.
  bool lock_was_free = false, young_restart = false;
  if (auto relaunch = launcher.try_relaunch()) {
    lock_was_free = true;
    young_restart = relaunch.value()->started_within(launcher.now(), timing.young_restart) && !relaunch.value()->armed;
  }
  if (lock_was_free && !young_restart && co_await probes.port_held_by_other()) {
    if (auto relaunch = launcher.try_relaunch()) {
      relaunch.value()->started.reset();
      relaunch.value()->not_before.reset();
    }
    co_await launcher.blocking([&launcher] {
      launcher.closing_for_port();
      if (launcher.platform().chatgpt_running()) launcher.platform().force_quit_chatgpt();
    });
    co_return;
  }

  // A restart that brought the port up may have been replaced by a ChatGPT without it.
  // A busy lock here means a relaunch is under way: this tick leaves it alone, even if
  // the lock is free again a moment later.
  bool relaunch_under_way = true;
  if (auto relaunch = launcher.try_relaunch()) {
    relaunch_under_way = false;
    if (relaunch.value()->armed && relaunch.value()->started_within(launcher.now(), timing.settle)) {
      bool ready = co_await probes.chatgpt_cdp_ready();
      if (!ready) {
        co_await pause(timing.replaced_recheck);
        ready = co_await probes.chatgpt_cdp_ready();
      }
      if (!ready) {
        log::chatgpt().info("ChatGPT was replaced while our restart was settling - treating it as a new outage");
        relaunch.value()->started.reset();
        relaunch.value()->not_before.reset();
      }
    }
  }
  bool settling = true;
  if (auto relaunch = relaunch_under_way ? std::nullopt : launcher.try_relaunch()) {
    settling = relaunch.value()->started_within(launcher.now(), timing.settle);
  }
  if (!settling) {
    log::chatgpt().info("ChatGPT is running without NimbusWard attached \u2014 forcing relaunch");
    co_await launcher.ensure(false);
    co_return;
  }
  log::chatgpt().debug("ChatGPT restart is settling \u2014 leaving it alone this tick");
}

// ChatGPT is not running: reopen it only once the port it gave up is free again.
asio::awaitable<void> supervise_closed(ChatGptLauncher& launcher) {
  launcher.clear_our_page();
  if (launcher.closed_for_port()) {
    const auto port = launcher.timing().debug_port;
    if (!co_await launcher.probes().cdp_port_open(port)) {
      log::chatgpt().info("port {} is free again - starting ChatGPT with it", port);
      co_await launcher.ensure(true);
    }
    co_return;
  }
  launcher.reset_relaunch_if_free();
  launcher.clear_announce_connected();
}

}  // namespace

asio::awaitable<void> rearm_if_needed(ChatGptLauncher& launcher) {
  if (launcher.quitting()) co_return;
  auto [installer, installed, running] = co_await launcher.blocking([&launcher] {
    auto& platform = launcher.platform();
    if (platform.chatgpt_installer_running()) return std::tuple{true, false, false};
    const bool installed = platform.chatgpt_installed();
    return std::tuple{false, installed, platform.chatgpt_running()};
  });
  if (installer) co_return;

  if (installed && launcher.mark_installed()) {
    log::chatgpt().info("ChatGPT desktop app was just installed \u2014 arming CDP port");
    if (auto relaunch = launcher.try_relaunch()) {
      if (!relaunch.value()->started_within(launcher.now(), launcher.timing().settle)) relaunch.value()->reset();
    }
    co_await launcher.ensure(true);
    co_return;
  }
  if (running) {
    co_await supervise_running(launcher);
  } else {
    co_await supervise_closed(launcher);
  }
}

asio::awaitable<void> supervise_chatgpt(std::shared_ptr<ChatGptLauncher> launcher, EmitStatus emit) {
  co_await launcher->ensure(true);
  for (;;) {
    co_await rearm_if_needed(*launcher);
    const ChatGptStatus status = co_await launcher->status();
    emit("chatgpt-status", nlohmann::ordered_json(status));
    co_await pause(launcher->timing().loop_period);
  }
}

}  // namespace nw::chatgpt
