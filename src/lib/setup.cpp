#include "lib/setup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "base/logging.hpp"
#include "lib/main_window.hpp"
#include "lib/paths.hpp"
#include "lib/quit_signals.hpp"
#include "lib/shutdown_allowance.hpp"
#include "lib/switches.hpp"
#include "lib/tray.hpp"
#include <thread>

#include <pthread.h>

#include "chatgpt/devtools_relay.hpp"
#include "chatgpt/supervision_loop.hpp"
#include "platform/macos/companion_kill.hpp"
#include "platform/process_runner.hpp"
#include "platform/tool_paths.hpp"
#include "platform/linux/debug_port_owner.hpp"
#include "sidecar/health_loop.hpp"
#include "sidecar/sidecar.hpp"
#include "storage_key.hpp"
#include "notice.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/macos/mac_platform.hpp"
#include "settings/settings_store.hpp"
#include "state.hpp"

namespace nw::app {

namespace {

// A detached task has nobody to report to; it logs its own end.
void spawn_logged(shell::Shell& shell, boost::asio::awaitable<void> task, const char* name) {
  boost::asio::co_spawn(shell.runtime().executor(), std::move(task), [name](std::exception_ptr failure) {
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      log::app().error("{} ended: {}", name, error.what());
    } catch (...) {
      log::app().error("{} ended", name);
    }
  });
}

// Asks for the storage key, which may show a system dialog for as long as the user
// takes; nothing waits for this thread.
void start_keychain_prompt(std::shared_ptr<Platform> platform, std::shared_ptr<sidecar::Sidecar> sidecar,
                           std::filesystem::path config_dir) {
  std::thread prompt([platform = std::move(platform), sidecar = std::move(sidecar), config_dir] {
    pthread_setname_np(pthread_self(), "keychain-key");
    auto key = platform->storage_key_prompt(config_dir);
    if (!key) {
      log::app().error("keychain prompt did not yield a storage key: {}", key.error());
      return;
    }
    sidecar->adopt_storage_key(storage_key::to_hex(key.value()));
  });
  prompt.detach();
}

}  // namespace

QuitHandling QuitHandling::real() {
  return {[](shell::Shell& shell) { app::spawn_quit_signals(shell); }, platform::install_sigterm_handler,
          [](shell::Shell& shell) { app::install_shutdown_allowance(shell); }};
}

std::shared_ptr<Platform> SetupSources::default_platform() {
#ifdef __APPLE__
  return platform::make_platform();
#else
  return platform::make_linux_platform();
#endif
}

namespace {

// Everything from the platform object on: the keychain, the settings, the sidecar's spawn
// and the supervision loops. The window is on screen already, so none of it delays it.
Status set_up_backend(shell::Shell& shell, const SetupSources& sources, const std::filesystem::path& config_dir, const std::filesystem::path& sidecar_folder) {
  // 4. Platform object.
  const std::shared_ptr<Platform> platform = sources.platform();

  // 5. The storage key, never asking the user here.
  std::optional<std::string> key_hex;
  bool prompt_for_key = false;
  if (auto key = platform->storage_key(config_dir)) {
    key_hex = storage_key::to_hex(key.value());
  } else {
    log::app().error("no storage key yet, remember choices will not be saved until it is ready: {}", key.error());
    prompt_for_key = key.error().find("keychain interaction required") != std::string::npos;
  }

  // 6. Settings store (creates settings.json with the defaults when missing).
  auto settings = SettingsStore::load(config_dir);

  // 7. Launch at login, where the platform has it.
  if (platform->launch_at_login_supported()) platform->set_launch_at_login(settings->snapshot().launchAtLogin);

  // 4b. On Linux, ChatGPT's window has its DevTools on a pipe only we hold; the sidecar
  // reaches its page through our relay, with its token.
  std::shared_ptr<chatgpt::DevtoolsBrowser> devtools;
  std::uint16_t relay_port = 0;
#ifndef __APPLE__
  if (auto window_platform = std::dynamic_pointer_cast<platform::LinuxPlatform>(platform)) {
    devtools = chatgpt::DevtoolsBrowser::create(shell.runtime().executor());
    window_platform->set_devtools_pipe_receiver([devtools](platform::DevtoolsPipe pipe) {
      devtools->adopt(pipe.to_browser.release(), pipe.from_browser.release());
    });
    auto relay = chatgpt::DevtoolsRelay::start(devtools, {.access = sources.sidecar_access});
    if (relay) {
      relay_port = relay.value()->port();
      log::app().info("ChatGPT's DevTools relay is on 127.0.0.1:{}", relay_port);
    } else {
      log::app().error("the sidecar cannot reach ChatGPT: {}", relay.error());
    }
  }
#endif

  // 8. Sidecar supervisor.
  sidecar::SidecarConfig sidecar_config;
  sidecar_config.sidecar_dir = sidecar_folder;
  sidecar_config.settings_path = settings->path();
  sidecar_config.platform = platform;
  sidecar_config.key = key_hex;
  sidecar_config.port = sources.probes.sidecar_port;
  sidecar_config.cdp_url_prefix = sources.probes.page_prefix;
  sidecar_config.cdp_port = relay_port;
  sidecar_config.cdp_relay = relay_port != 0;
  sidecar_config.runner = std::make_shared<platform::PosixProcessRunner>();
  sidecar_config.tools = platform::default_tool_paths();
  sidecar_config.sweep_pattern = sources.sidecar_sweep_pattern;
  sidecar_config.access = sources.sidecar_access;
  auto sidecar = std::make_shared<sidecar::Sidecar>(std::move(sidecar_config));
#ifndef __APPLE__
  // Only our child is believed on the sidecar's port, and only it gets requests.
  if (sources.sidecar_access) {
    sources.sidecar_access->set_listener_check([weak = std::weak_ptr<sidecar::Sidecar>(sidecar)](std::uint16_t port) {
      const auto owner = weak.lock();
      const auto child = owner ? owner->child_id() : std::nullopt;
      return platform::listeners_held_by(port, child.value_or(0));
    });
    sources.sidecar_access->set_connection_check(
        [weak = std::weak_ptr<sidecar::Sidecar>(sidecar)](std::uint16_t port, std::uint16_t client_port) {
          const auto owner = weak.lock();
          const auto child = owner ? owner->child_id() : std::nullopt;
          return child && platform::connection_held_by(port, client_port, *child);
        });
  }
#endif

  // 9. ChatGPT launcher, with the notice windows as its notices.
  auto probe_config = sources.probes;
  probe_config.sidecar_access = sources.sidecar_access;
  probe_config.devtools = devtools;
  auto launcher = std::make_shared<chatgpt::ChatGptLauncher>(
      platform, std::make_shared<chatgpt::Probes>(probe_config), shell.runtime().blocking_pool(),
      sources.chatgpt_timing);
  launcher->set_notifier(notice::make_notifier(shell, sources.notice_lifetime));

  // 10. Shared state for commands and handlers.
  shell.manage(std::make_shared<Backend>(Backend{settings, sidecar, launcher, platform}));

  // 11. A listener for SIGTERM and SIGINT on the task runner ...
  sources.quit_handling.spawn_quit_signals(shell);
  // 12. ... which the raw handler then replaces again.
  sources.quit_handling.install_sigterm_handler();

  // 13. The sidecar; when it cannot start, the health loop keeps trying.
  if (auto started = sidecar->start(); !started) log::app().error("sidecar start failed: {}", started.error());

  // 14. A key that needs the user's consent is asked for on a thread of its own.
  if (prompt_for_key) start_keychain_prompt(platform, sidecar, config_dir);

  // 15. The supervision loops: the sidecar's, then ChatGPT's.
  sidecar::HealthLoopConfig health;
  health.endpoint = {"127.0.0.1", sources.probes.sidecar_port, sources.sidecar_access};
  if (devtools) {
    health.debug_port_is_ours = [devtools] { return devtools->connected(); };
  } else if (const auto& holder = sources.probes.port_holder) {
    health.debug_port_is_ours = [holder, port = sources.probes.cdp_port] {
      return holder(port) == platform::PortHolder::Ours;
    };
  }
  spawn_logged(shell,
               sidecar::watch_sidecar(sidecar, settings,
                                      [&shell](std::string_view event, const nlohmann::ordered_json& payload) {
                                        shell.emit(event, payload);
                                      },
                                      shell.runtime().blocking_pool(), health),
               "sidecar health loop");
  spawn_logged(shell, chatgpt::supervise_chatgpt(launcher, [&shell](std::string_view event, const auto& payload) {
                 shell.emit(event, payload);
               }),
               "ChatGPT supervision");

  // 16. Tray; without it the application cannot be reached, so set-up fails.
  if (auto tray = build_tray(shell); !tray) return tray;

  // 17. (The dashboard was shown before step 4.)

  // 18. No Dock icon, no application menu.
  shell.set_accessory_activation_policy();

  // 19. The system may end the application from now on.
  sources.quit_handling.install_shutdown_allowance(shell);
  // 20. Done.
  return ok_status();
}

}  // namespace

Status setup(shell::Shell& shell, const std::vector<std::string>& args, const SetupSources& sources) {
  // 1. "--quit" with no running instance: nothing to quit, nothing to create.
  if (has_switch(args, kQuitSwitch)) {
    shell.exit_now(0);
    return ok_status();
  }
  // 2-3. Paths.
  const auto config_dir = settings_dir(sources.env);
  const auto sidecar_folder = sources.sidecar_dir.value_or(sidecar_dir(sources.resources));
  log::app().debug("settings in {}, sidecar in {}", config_dir.string(), sidecar_folder.string());

  // 17, first: the dashboard, unless started in the background. Its page loads while the
  // rest is set up and asks for the state, which it is given once it exists.
  const std::string main_window(kMainWindow);
  if (shell.has_window(main_window) && !has_switch(args, kBackgroundSwitch)) {
    (void)shell.show_window(main_window);
    (void)shell.focus_window(main_window);
  }

  auto rest = [&shell, sources, config_dir, sidecar_folder] {
    Status done = ok_status();
    try {
      done = set_up_backend(shell, sources, config_dir, sidecar_folder);
    } catch (const std::exception& error) {
      done = Err{error.what()};
    }
    if (done) return;
    log::app().error("error while running NimbusWard Desktop: {}", done.error());
    shell.request_exit(1);
  };
  if (sources.run_rest) {
    sources.run_rest(std::move(rest));
  } else {
    // The keychain and the sidecar's spawn may block: on the pool for blocking work, which
    // the shell stops and waits for before it goes. A quit meanwhile closes the spawn gate,
    // so nothing started after it outlives the application.
    boost::asio::post(shell.runtime().blocking_pool(), std::move(rest));
  }
  return ok_status();
}

}  // namespace nw::app
