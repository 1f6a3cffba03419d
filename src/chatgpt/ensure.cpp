// Making ChatGPT run with the debug port and waiting for the sidecar to attach: the
// only place where ChatGPT is started or restarted.
#include <exception>

#include "base/logging.hpp"
#include "chatgpt/launcher.hpp"

namespace nw::chatgpt {

namespace asio = boost::asio;

asio::awaitable<bool> ChatGptLauncher::ensure(bool force) {
  // Without the relaunch lock: answers that need no restart.
  if (quitting_) co_return false;
  if (co_await leave_page_reload_alone()) {
    log::chatgpt().debug("ChatGPT is reloading its page - not restarting it");
    co_return false;
  }
  if (co_await probes_->nimbusward_connected()) {
    mark_our_page();
    attached();
    co_return true;
  }
  const bool cdp = co_await probes_->chatgpt_cdp_ready();
  if (cdp && !co_await probes_->sidecar_ready()) co_return true;
  if (!cdp && co_await window_away_from_chatgpt()) co_return true;

  auto relaunch = try_relaunch();
  if (!relaunch) {
    log::chatgpt().debug("ChatGPT relaunch already in progress - skipping duplicate request");
    co_return false;
  }
  co_return co_await relaunch_holding(*relaunch, force);
}

asio::awaitable<bool> ChatGptLauncher::relaunch_holding(RelaunchLock::Guard& relaunch, bool force) {
  if (co_await probes_->nimbusward_connected()) {
    relaunch->reset();
    co_return true;
  }
  const bool cdp = co_await probes_->chatgpt_cdp_ready();
  if (cdp && !co_await probes_->sidecar_ready()) {
    clear_attach();
    relaunch->reset();
    co_return true;
  }
  if (!cdp && co_await window_away_from_chatgpt()) co_return true;
  if (attach_pending(cdp)) {
    log::chatgpt().debug("sidecar is attaching to ChatGPT's debug port - not restarting it");
    co_return false;
  }
  if (quitting_) co_return false;
  if (co_await blocking([this] { return platform_->chatgpt_installer_running(); })) {
    log::chatgpt().info("ChatGPT installer is running \u2014 deferring CDP relaunch");
    co_return false;
  }
  const bool running = co_await blocking([this] { return platform_->chatgpt_running(); });
  if ((running || force) && co_await probes_->port_held_by_other()) {
    co_await close_for_port(relaunch);
    co_return false;
  }
  if (!relaunch->may_attempt(timing_.now(), timing_)) co_return false;
  if (!running && !force) {
    log::chatgpt().info("ChatGPT exited before the restart - leaving it closed");
    co_return false;
  }
  if (!co_await blocking([this] { return platform_->chatgpt_installed(); })) {
    if (!running) {
      log::chatgpt().info("ChatGPT desktop app is not installed \u2014 nothing to launch");
      co_return false;
    }
    log::chatgpt().info("ChatGPT is running but install cache missed it \u2014 invalidating");
    co_await blocking([this] { platform_->invalidate_install_cache(); });
  }

  const bool reopening = closed_for_port_.exchange(false);
  if (probes_->devtools_on_pipe()) {
    log::chatgpt().info("forcing ChatGPT restart with its DevTools on our pipe (--remote-debugging-pipe)");
  } else {
    log::chatgpt().info("forcing ChatGPT restart with --remote-debugging-port={}", timing_.debug_port);
  }
  clear_our_page();
  if (reopening || running) {
    notify(reopening ? Notice::Reopening : Notice::Restarting);
    announce_connected_ = true;
  } else {
    notify(Notice::Opening);
  }

  std::optional<Status> relaunched;
  std::string task_failure;
  try {
    relaunched = co_await blocking([this] {
      auto outcome = platform_->relaunch_chatgpt_with_cdp(timing_.debug_port);
      // Quitting meanwhile: close it here, where shutdown waits for the job, since
      // this coroutine may not be resumed once the runner has stopped.
      if (quitting_) platform_->quit_chatgpt();
      return outcome;
    });
  } catch (const std::exception& error) {
    task_failure = error.what();
  } catch (...) {
    task_failure = "unknown failure";
  }

  // After the job, still holding the lock.
  if (quitting_) {
    co_await blocking([this] { platform_->quit_chatgpt(); });  // in case quitting began after the job
    co_return false;
  }
  if (!relaunched) {
    log::chatgpt().warn("relaunch ChatGPT task failed: {}", task_failure);
    relaunch->failed(timing_.now(), timing_);
    co_return false;
  }
  if (!*relaunched) {
    log::chatgpt().warn("relaunch ChatGPT failed: {}", relaunched->error());
    relaunch->failed(timing_.now(), timing_);
    co_return false;
  }
  relaunch->started = timing_.now();
  relaunch->armed = false;
  co_return co_await await_port_then_attach(relaunch);
}

asio::awaitable<bool> ChatGptLauncher::await_port_then_attach(RelaunchLock::Guard& relaunch) {
  bool port_ready = false;
  for (int attempt = 0; attempt < timing_.port_wait_tries && !port_ready; ++attempt) {
    co_await sleep(timing_.port_wait_step);
    if (quitting_) co_return false;  // the quit closes ChatGPT; nothing more to wait for
    const bool check_held = relaunch->armed || !relaunch->started_within(timing_.now(), timing_.young_restart);
    if (check_held && co_await probes_->port_held_by_other()) {
      log::chatgpt().info("debug port is not ChatGPT's page; closing ChatGPT");
      co_await close_for_port(relaunch);
      co_return false;
    }
    port_ready = co_await probes_->chatgpt_cdp_ready();
  }
  if (!port_ready) {
    // A new window may land on a sign-in page: the restart worked, protection starts
    // once the page is back on ChatGPT.
    if (co_await window_away_from_chatgpt()) co_return true;
    relaunch->failed(timing_.now(), timing_);
    co_return false;
  }
  for (int check = 0; check < timing_.attach_wait_checks; ++check) {
    if (quitting_) co_return false;
    if (co_await probes_->nimbusward_connected()) {
      relaunch->reset();
      attached();
      co_return true;
    }
    co_await sleep(timing_.attach_wait_step);
  }
  relaunch->armed_pending(timing_.now(), timing_);
  co_return true;
}

// Another program holds the debug port: ChatGPT must not run without protection there.
asio::awaitable<void> ChatGptLauncher::close_for_port(RelaunchLock::Guard& relaunch) {
  relaunch->started.reset();
  relaunch->not_before.reset();
  co_await blocking([this] {
    const bool was_running = platform_->chatgpt_running();
    closing_for_port();
    if (was_running) platform_->force_quit_chatgpt();
  });
}

}  // namespace nw::chatgpt
