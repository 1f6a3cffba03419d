#include "app_commands.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.hpp"
#include "mail_links.hpp"
#include "net/runtime.hpp"
#include "state.hpp"

namespace nw::commands {

namespace asio = boost::asio;
using shell::ArgType;
using shell::CommandCall;
using shell::Reply;

namespace {

Reply null_reply() { return nlohmann::ordered_json(nullptr); }

Reply reply_of(const Status& status) {
  if (!status) return Err{status.error()};
  return null_reply();
}

bool enabled_argument(const CommandCall& call) { return call.args.at("enabled").get<bool>(); }

// The switches the sidecar acts on as well as the settings file.
struct SidecarSwitch {
  const char* command;
  bool AppSettings::*field;
};
constexpr SidecarSwitch kSidecarSwitches[] = {
    {"set_protect", &AppSettings::enabled},
    {"set_review", &AppSettings::review},
    {"set_remember", &AppSettings::remember},
};

// The state once set-up has registered it, looked for every few milliseconds until `wait`
// is over; then the missing-state error.
asio::awaitable<Result<std::shared_ptr<Backend>>> state_when_ready(shell::Shell& shell,
                                                                   std::chrono::milliseconds wait) {
  constexpr auto kLookEvery = std::chrono::milliseconds(20);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    auto backend = shell.require_state<Backend>();
    if (backend || std::chrono::steady_clock::now() >= deadline) co_return backend;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kLookEvery,
                                                                      deadline - std::chrono::steady_clock::now()));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void add_state_commands(shell::CommandTable& table, const net::Endpoint& sidecar,
                        std::chrono::milliseconds state_wait) {
  table.add_async("get_state", {}, [state_wait](CommandCall call) -> asio::awaitable<Reply> {
    auto backend = co_await state_when_ready(call.shell, state_wait);
    if (!backend) co_return Err{backend.error()};
    co_return nlohmann::ordered_json(co_await snapshot(*backend.value()));
  });

  for (const auto& entry : kSidecarSwitches) {
    table.add_async(entry.command, {{"enabled", ArgType::Boolean}},
                    [field = entry.field, sidecar](CommandCall call) -> asio::awaitable<Reply> {
                      auto backend = call.shell.require_state<Backend>();
                      if (!backend) co_return Err{backend.error()};
                      auto settings = backend.value()->settings;
                      const bool enabled = enabled_argument(call);
                      // The store may wait for the sidecar's hold on the file: not on the runner.
                      co_await net::run_blocking(call.shell.runtime().blocking_pool(), [settings, field, enabled] {
                        settings->update([field, enabled](AppSettings& current) { current.*field = enabled; });
                      });
                      // Answered once the sidecar was told, so the page never shows a switch it ignores.
                      co_await push_sidecar_config(*settings, sidecar);
                      co_return null_reply();
                    });
  }

  table.add_sync("set_launch_at_login", {{"enabled", ArgType::Boolean}}, [](CommandCall& call) -> Reply {
    auto backend = call.shell.require_state<Backend>();
    if (!backend) return Err{backend.error()};
    const bool enabled = enabled_argument(call);
    backend.value()->settings->update([enabled](AppSettings& current) { current.launchAtLogin = enabled; });
    backend.value()->platform->set_launch_at_login(enabled);
    return null_reply();
  });
}

// Nobody waits for this ensure, so it reports its own failure.
void ensure_in_background(net::Runtime& runtime, std::shared_ptr<chatgpt::ChatGptLauncher> launcher) {
  auto run = [](std::shared_ptr<chatgpt::ChatGptLauncher> launcher) -> asio::awaitable<void> {
    (void)co_await launcher->ensure(/*force=*/true);
  };
  asio::co_spawn(runtime.executor(), run(std::move(launcher)), [](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      log::chatgpt().error("ensure after a refresh failed: {}", error.what());
    } catch (...) {
      log::chatgpt().error("ensure after a refresh failed");
    }
  });
}

void add_chatgpt_commands(shell::CommandTable& table) {
  table.add_async("refresh_chatgpt", {}, [](CommandCall call) -> asio::awaitable<Reply> {
    auto backend = call.shell.require_state<Backend>();
    if (!backend) co_return Err{backend.error()};
    auto launcher = backend.value()->chatgpt;
    // The user may just have installed ChatGPT: ask the disk again.
    backend.value()->platform->invalidate_install_cache();
    const auto status = co_await launcher->status();
    if ((status.installed || status.running) && !status.cdpReady) {
      ensure_in_background(call.shell.runtime(), launcher);
    }
    co_return nlohmann::ordered_json(status);
  });
}

void add_desktop_commands(shell::CommandTable& table, const AppCommandOptions& options) {
  table.add_sync("open_url", {{"url", ArgType::String}}, [](CommandCall& call) -> Reply {
    return reply_of(call.shell.open_url(call.args.at("url").get<std::string>()));
  });

  const MailContext mail{options.version, options.system};
  table.add_sync("send_feedback", {}, [link = feedback_link(options.support_address, mail)](CommandCall& call) {
    return reply_of(call.shell.open_url(link));
  });
  table.add_sync("request_pro", {}, [link = upgrade_link(options.sales_address, mail)](CommandCall& call) {
    return reply_of(call.shell.open_url(link));
  });

  table.add_sync("grant_accessibility", {}, [](CommandCall& call) -> Reply {
    auto backend = call.shell.require_state<Backend>();
    if (!backend) return Err{backend.error()};
    backend.value()->platform->open_permission_settings();
    return null_reply();
  });

  table.add_sync("quit", {}, [quit = options.quit](CommandCall& call) -> Reply {
    if (quit) {
      quit(call.shell);
    } else {
      call.shell.request_exit(0);
    }
    return null_reply();
  });
}

}  // namespace

void add_app_commands(shell::CommandTable& table, AppCommandOptions options) {
  add_state_commands(table, options.sidecar, options.state_wait);
  add_chatgpt_commands(table);
  add_desktop_commands(table, options);
  add_forwarding_commands(table, options.sidecar);
}

}  // namespace nw::commands
