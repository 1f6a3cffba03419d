#include "sidecar/health_loop.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "base/json_strict.hpp"
#include "base/logging.hpp"
#include "commands.hpp"
#include "net/http_client.hpp"
#include "net/runtime.hpp"
#include "sidecar/child_exit_watch.hpp"

namespace nw::sidecar {

namespace asio = boost::asio;
using nlohmann::json;
using Kind = SidecarStatus::Kind;

namespace {

// A member of the wrong type spoils the whole answer; a missing one takes its default.
std::optional<bool> flag(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return false;
  if (!found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

nlohmann::json parse_status_answer(std::string_view body) {
  return nw::json::parse_bounded(body, {.max_depth = nw::json::kMaxNesting, .max_values = kStatusAnswerValues});
}

// Asks a ready sidecar that is not attached to attach, when the debug port is
// ChatGPT's; any failure does nothing.
asio::awaitable<void> ensure_cdp(const Sidecar& sidecar, asio::thread_pool& blocking, const HealthLoopConfig& config) {
  const net::HttpClient client(config.request_timeout, net::kProbeBodyLimit);
  auto answer = co_await client.get(config.endpoint, "/cdp-status");
  if (!answer) co_return;
  auto status = parse_status_answer(answer.value().body);
  if (!status.is_object()) co_return;
  auto connected = flag(status, "connected");
  if (!connected || *connected) co_return;
  if (config.debug_port_is_ours) {
    const bool ours = co_await net::run_blocking(blocking, config.debug_port_is_ours);
    if (!ours) co_return;
  }
  if (sidecar.stopping()) co_return;
  (void)co_await client.post_json(config.endpoint, "/cdp-start", "");
}

}  // namespace

std::optional<SidecarStatus> classify_health(std::string_view body) {
  auto health = parse_status_answer(body);
  if (!health.is_object()) return std::nullopt;
  auto ready = flag(health, "ready");
  auto loading = flag(health, "loading");
  auto error = health.find("error");
  if (!ready || !loading) return std::nullopt;
  if (error != health.end() && !error->is_string() && !error->is_null()) return std::nullopt;
  if (*ready) return SidecarStatus{Kind::Ready, {}};
  if (*loading) return SidecarStatus{Kind::LoadingModel, {}};
  if (error != health.end() && error->is_string()) return SidecarStatus::error(error->get<std::string>());
  return SidecarStatus{Kind::Starting, {}};
}

asio::awaitable<SidecarStatus> poll_once(Sidecar& sidecar, asio::thread_pool& blocking,
                                         const HealthLoopConfig& config) {
  const SidecarStatus stopped{Kind::Stopped, {}};
  if (sidecar.stopping()) co_return stopped;
  sidecar.reap_child();

  std::optional<SidecarStatus> health;
  bool port_taken = false;  // a program other than our child listens on the port
  const auto taken_text = net::held_by_other_program(config.endpoint.port);
  {
    const net::HttpClient client(config.request_timeout, net::kProbeBodyLimit);
    auto answer = co_await client.get(config.endpoint, "/health");
    if (answer) health = classify_health(answer.value().body);
    else port_taken = answer.error() == taken_text;
  }
  // stop() may land during any wait below; once it has, the pass reports "stopped"
  // (and the sidecar stores nothing else).
  if (sidecar.stopping()) co_return stopped;
  if (!health) {
    // Once reported, a port another program keeps (one start's sweep could not clear
    // it) is not fought over: a child would only load to exit with the port in use.
    const bool reported = sidecar.status() == SidecarStatus::error(taken_text);
    Status started = ok_status();
    if (!sidecar.child_id() && !(port_taken && reported)) {
      started = co_await net::run_blocking(blocking, [&sidecar] { return sidecar.start(); });
    }
    if (sidecar.stopping()) co_return stopped;
    if (port_taken) {
      // Nothing is believed from or sent to it; the user is told whose fault it is.
      if (!started) log::sidecar().error("sidecar respawn failed: {}", started.error());
      if (!reported) log::sidecar().warn("{}", taken_text);
      sidecar.set_status(SidecarStatus::error(taken_text));
    } else if (started) {
      if (sidecar.status().kind != Kind::Error) sidecar.set_status({Kind::Starting, {}});
    } else {
      log::sidecar().error("sidecar respawn failed: {}", started.error());
      sidecar.set_status(SidecarStatus::error(started.error()));
    }
  } else {
    sidecar.set_status(*health);
    if (health->kind == Kind::Ready) co_await ensure_cdp(sidecar, blocking, config);
  }
  if (sidecar.stopping()) co_return stopped;
  co_return sidecar.status();
}

asio::awaitable<void> announce_totals(SettingsStore& settings, AppSettings& previous, const EmitEvent& emit,
                                      asio::thread_pool& blocking) {
  // The store's own copy counts too: a switch change writes the file and takes over
  // the totals on disk on the way, and the sync then finds nothing new.
  auto current = co_await net::run_blocking(blocking, [&settings] {
    auto synced = settings.sync_stats_from_disk();
    return synced ? *synced : settings.snapshot();
  });
  stats::emit_if_changed(emit, previous, current);
  previous = std::move(current);
}

asio::awaitable<void> watch_sidecar(std::shared_ptr<Sidecar> sidecar, std::shared_ptr<SettingsStore> settings,
                                    EmitEvent emit, asio::thread_pool& blocking, HealthLoopConfig config) {
  std::optional<pid_t> pushed_pid;
  std::optional<pid_t> exit_already_seen;  // the child whose exit last ended a pause
  AppSettings previous = settings->snapshot();
  for (;;) {
    const SidecarStatus status = co_await poll_once(*sidecar, blocking, config);
    if (status.kind == Kind::Stopped) pushed_pid.reset();
    if (status.kind == Kind::Ready) {
      auto child = sidecar->child_id();
      if (child && child != pushed_pid) {
        co_await commands::push_sidecar_config(*settings, config.endpoint);
        pushed_pid = child;
      }
    }
    emit("sidecar-status", nlohmann::ordered_json(status));
    co_await announce_totals(*settings, previous, emit, blocking);
    // A child that was serving (it got the switches) and dies ends the pause, so the
    // next pass respawns at once. A child that dies before it ever got ready is not
    // watched: a sidecar that cannot start keeps the normal pace instead of being
    // respawned in a tight loop. Once per child: should the next pass fail to reap it,
    // the loop must not spin on it.
    const auto child = sidecar->child_id();
    const bool watch = child && child == pushed_pid && child != exit_already_seen;
    if (co_await pause_or_child_exit(config.period, watch ? child : std::nullopt)) exit_already_seen = child;
  }
}

}  // namespace nw::sidecar
