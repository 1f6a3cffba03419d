#pragma once
// The one shared state object, registered with the shell once during set-up. Its
// handles never change after registration; each component guards its own state.

#include <memory>

#include "chatgpt/launcher.hpp"
#include "platform.hpp"
#include "settings/settings_store.hpp"

namespace nw {

struct Backend {
  std::shared_ptr<SettingsStore> settings;
  // The sidecar supervisor joins here once it is built.
  std::shared_ptr<chatgpt::ChatGptLauncher> chatgpt;
  std::shared_ptr<Platform> platform;
};

}  // namespace nw
