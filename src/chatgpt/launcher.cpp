#include "chatgpt/launcher.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.hpp"

namespace nw::chatgpt {

namespace asio = boost::asio;

void to_json(nlohmann::ordered_json& out, const ChatGptStatus& status) {
  out = nlohmann::ordered_json{{"installed", status.installed},
                               {"running", status.running},
                               {"cdpReady", status.cdpReady},
                               {"portBlocked", status.portBlocked}};
}

ChatGptLauncher::ChatGptLauncher(std::shared_ptr<Platform> platform, std::shared_ptr<const ProbeSet> probes,
                                 asio::thread_pool& blocking, SupervisionTiming timing)
    : platform_(std::move(platform)),
      probes_(std::move(probes)),
      blocking_(blocking),
      timing_(std::move(timing)),
      was_installed_(platform_->chatgpt_installed()) {}

void ChatGptLauncher::set_notifier(std::shared_ptr<const Notifier> notifier) {
  std::lock_guard lock(notifier_mutex_);
  if (!notifier_) notifier_ = std::move(notifier);
}

void ChatGptLauncher::notify(Notice kind) {
  std::shared_ptr<const Notifier> notifier;
  {
    std::lock_guard lock(notifier_mutex_);
    notifier = notifier_;
  }
  if (!notifier) return;
  {
    std::lock_guard lock(notified_mutex_);
    const auto now = timing_.now();
    auto last = notified_.find(kind);
    if (last != notified_.end() && now - last->second < timing_.notice_window) return;
    notified_[kind] = now;
  }
  log::chatgpt().info("notice: {}", notice_text(kind).title);
  (*notifier)(kind);
}

void ChatGptLauncher::mark_our_page() {
  std::lock_guard lock(page_mutex_);
  our_page_ = timing_.now();
}

void ChatGptLauncher::clear_our_page() {
  std::lock_guard lock(page_mutex_);
  our_page_.reset();
}

std::optional<std::chrono::milliseconds> ChatGptLauncher::page_age() const {
  std::lock_guard lock(page_mutex_);
  if (!our_page_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(timing_.now() - *our_page_);
}

bool ChatGptLauncher::attach_pending(bool pending) {
  std::lock_guard lock(attach_mutex_);
  if (!pending) {
    attach_since_.reset();
    return false;
  }
  const auto now = timing_.now();
  if (!attach_since_) attach_since_ = now;
  return now - *attach_since_ < timing_.attach_grace;
}

void ChatGptLauncher::clear_attach() {
  std::lock_guard lock(attach_mutex_);
  attach_since_.reset();
}

void ChatGptLauncher::attached() {
  clear_attach();
  if (announce_connected_.exchange(false)) notify(Notice::Connected);
}

void ChatGptLauncher::closing_for_port() {
  clear_our_page();
  if (closed_for_port_.exchange(true)) return;
  log::chatgpt().warn("port {} is held by another program - keeping ChatGPT closed until it is free",
                      timing_.debug_port);
  if (platform_->chatgpt_running()) notify(Notice::ClosedForPort);
}

void ChatGptLauncher::quit_with_nimbusward() {
  quitting_ = true;
  if (platform_->chatgpt_installer_running()) {
    log::chatgpt().info("ChatGPT installer is running - not closing ChatGPT");
    return;
  }
  if (platform_->chatgpt_running()) {
    log::chatgpt().info("NimbusWard is quitting - closing ChatGPT so it cannot run without NimbusWard");
    platform_->quit_chatgpt();
  }
}

void ChatGptLauncher::reset_relaunch_if_free() {
  if (auto relaunch = try_relaunch()) (*relaunch)->reset();
}

asio::awaitable<ChatGptStatus> ChatGptLauncher::status() {
  ChatGptStatus status;
  auto [running, installed] = co_await blocking([this] {
    const bool running = platform_->chatgpt_running();
    return std::pair{running, platform_->chatgpt_installed()};
  });
  status.running = running;
  status.installed = installed || running;
  status.cdpReady = co_await probes_->chatgpt_cdp_ready();
  status.portBlocked = closed_for_port_;
  co_return status;
}

asio::awaitable<bool> ChatGptLauncher::leave_page_reload_alone() {
  if (co_await probes_->chatgpt_cdp_ready()) {
    mark_our_page();
    co_return false;
  }
  if (co_await probes_->listening(timing_.debug_port)) {
    auto age = page_age();
    co_return age && *age < timing_.reload_window;
  }
  co_return false;
}

asio::awaitable<bool> ChatGptLauncher::window_away_from_chatgpt() {
  if (!co_await probes_->debug_port_ours()) co_return false;
  log::chatgpt().debug("ChatGPT's window is on another page (signing in?) - leaving it alone");
  co_return true;
}

asio::awaitable<void> ChatGptLauncher::sleep(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace nw::chatgpt
