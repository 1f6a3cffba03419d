#pragma once
// The one shared state object, registered with the shell once during set-up. Its
// handles never change after registration; each component guards its own state.

#include <memory>

#include "settings/settings_store.hpp"

namespace nw {

struct Backend {
  std::shared_ptr<SettingsStore> settings;
  // The sidecar supervisor, the ChatGPT launcher and the platform object join here
  // as those components are built.
};

}  // namespace nw
