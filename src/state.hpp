#pragma once
// The one shared state object, registered with the shell once during set-up. Its
// handles never change after registration; each component guards its own state.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chatgpt/launcher.hpp"
#include "platform.hpp"
#include "ranks.hpp"
#include "settings/settings_store.hpp"
#include "sidecar/sidecar.hpp"

namespace nw {

struct Backend {
  std::shared_ptr<SettingsStore> settings;
  std::shared_ptr<sidecar::Sidecar> sidecar;
  std::shared_ptr<chatgpt::ChatGptLauncher> chatgpt;
  std::shared_ptr<Platform> platform;
};

// The full state the dashboard asks for with get_state.
struct AppSnapshot {
  AppSettings settings;
  sidecar::SidecarStatus sidecar;
  chatgpt::ChatGptStatus chatgpt;
  ranks::Resolved rank;
  bool needsAccessibility = false;
  bool launchAtLoginSupported = false;
};
void to_json(nlohmann::ordered_json& out, const AppSnapshot& snapshot);

// Reads the parts one after another; only the ChatGPT status takes time.
boost::asio::awaitable<AppSnapshot> snapshot(const Backend& backend);

}  // namespace nw
