#pragma once
// The sidecar health loop: once a second, and at once when a serving child dies, it polls
// the sidecar, respawns it when it died, asks a ready one to attach to ChatGPT, hands
// each new child the protection switches, reports "sidecar-status" and picks up the
// totals the sidecar wrote.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "net/endpoint.hpp"
#include "settings/settings_store.hpp"
#include "sidecar/sidecar.hpp"
#include "stats.hpp"

namespace nw::sidecar {

struct HealthLoopConfig {
  net::Endpoint endpoint{"127.0.0.1", 8787};
  std::chrono::milliseconds period{1000};
  std::chrono::milliseconds request_timeout{1500};
  // Whether ChatGPT's debug port is held by ChatGPT's own window, asked before a ready
  // sidecar that is not attached is told to attach (so it never attaches to a browser
  // that took the port). Empty: always. May block briefly: it runs on the blocking pool.
  std::function<bool()> debug_port_is_ours;
};

// /health and /cdp-status answers are a handful of values; anything near these bounds
// is not the sidecar and counts as no answer.
inline constexpr std::size_t kStatusAnswerValues = 10'000;

// The /health answer read as a status: Ready, LoadingModel, Error or Starting; an
// answer of the wrong shape is no answer (nullopt). An error text is cut to
// kMaxMessageChars.
std::optional<SidecarStatus> classify_health(std::string_view body);

// One pass's look at the running totals: takes over those on disk and announces
// ("stats", "rank-up") any change since `previous`, also one that a switch change
// already took over into the store, then makes the current settings `previous`.
boost::asio::awaitable<void> announce_totals(SettingsStore& settings, AppSettings& previous, const EmitEvent& emit,
                                             boost::asio::thread_pool& blocking);

// One poll: the status of this pass. `blocking` runs the sidecar's blocking calls.
boost::asio::awaitable<SidecarStatus> poll_once(Sidecar& sidecar, boost::asio::thread_pool& blocking,
                                                const HealthLoopConfig& config);

// Runs for ever.
boost::asio::awaitable<void> watch_sidecar(std::shared_ptr<Sidecar> sidecar, std::shared_ptr<SettingsStore> settings,
                                           EmitEvent emit, boost::asio::thread_pool& blocking,
                                           HealthLoopConfig config = {});

}  // namespace nw::sidecar
