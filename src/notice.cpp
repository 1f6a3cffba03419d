#include "notice.hpp"

#include <atomic>
#include <cstdint>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.hpp"
#include "net/runtime.hpp"

namespace nw::notice {

namespace asio = boost::asio;
using chatgpt::Notice;

namespace {

constexpr std::string_view kLabelPrefix = "notice-";

// Labels are never reused while the application runs.
std::atomic<std::uint64_t> sequence{0};

void close_open_notices(shell::Shell& shell) {
  for (const auto& label : shell.window_labels()) {
    if (label.starts_with(kLabelPrefix)) (void)shell.close_window(label);
  }
}

// Closes the notice when its lifetime is over, unless a newer one or the user did.
// The timer runs on the task runner; the close, which waits for the event loop, on the
// pool for blocking work.
void close_later(shell::Shell& shell, std::string label, std::chrono::milliseconds lifetime) {
  auto wait = [&shell, label = std::move(label), lifetime]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, lifetime);
    co_await timer.async_wait(asio::use_awaitable);
    asio::post(shell.runtime().blocking_pool(), [&shell, label] {
      if (shell.has_window(label)) (void)shell.close_window(label);
    });
  };
  asio::co_spawn(shell.runtime().executor(), std::move(wait), asio::detached);
}

}  // namespace

std::chrono::milliseconds default_lifetime(Notice kind) { return chatgpt::notice_text(kind).lifetime; }

nlohmann::ordered_json payload_for(Notice kind) {
  const auto& text = chatgpt::notice_text(kind);
  return nlohmann::ordered_json{{"body", text.body}, {"edge", "top"}, {"title", text.title}, {"tone", text.tone}};
}

shell::WindowConfig window_for(Notice kind, const std::string& label,
                               const std::optional<shell::MonitorGeometry>& monitor) {
  shell::WindowConfig config;
  config.label = label;
  config.page = "notice.html";
  config.title = "NimbusWard";
  config.init_script = "window.__notice = " + payload_for(kind).dump() + ";";
  config.width = kWidth;
  config.height = kHeight;
  config.resizable = false;
  config.decorations = false;
  config.transparent = true;
  config.always_on_top = true;
  config.takes_focus = false;  // never take the keyboard from ChatGPT
  config.skip_taskbar = true;
  if (monitor) {
    // The shell reports the monitor in logical pixels already.
    config.position = std::pair{monitor->x + monitor->width - kWidth - kMargin, monitor->y + kMargin};
  }
  return config;
}

void show(shell::Shell& shell, Notice kind, const Lifetime& lifetime) {
  close_open_notices(shell);
  const auto label = std::string(kLabelPrefix) + std::to_string(sequence.fetch_add(1));
  auto monitor = shell.primary_monitor();
  auto config = window_for(kind, label, monitor ? std::optional(monitor.value()) : std::nullopt);
  if (auto created = shell.create_window(config); !created) {
    log::notice().warn("could not show notice: {}", created.error());
    return;
  }
  close_later(shell, label, lifetime(kind));
}

std::shared_ptr<const chatgpt::Notifier> make_notifier(shell::Shell& shell, Lifetime lifetime) {
  // On the shell's pool for blocking work rather than a thread of its own: the shell
  // stops that pool before it goes, so no notice outlives it.
  return std::make_shared<const chatgpt::Notifier>([&shell, lifetime = std::move(lifetime)](Notice kind) {
    asio::post(shell.runtime().blocking_pool(), [&shell, kind, lifetime] { show(shell, kind, lifetime); });
  });
}

}  // namespace nw::notice
