#pragma once
// The notice windows: a small card at the top right of the primary monitor that says
// what is being done to ChatGPT, closed after its lifetime or by the next notice.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chatgpt/launcher.hpp"
#include "chatgpt/notice_kind.hpp"
#include "shell/shell.hpp"

namespace nw::notice {

inline constexpr int kWidth = 384;
// The card with the longest notice, its shadow and one line more at 1.25x text.
inline constexpr int kHeight = 232;
inline constexpr int kMargin = 8;

// How long a notice stays; tests shorten it.
using Lifetime = std::function<std::chrono::milliseconds(chatgpt::Notice)>;
std::chrono::milliseconds default_lifetime(chatgpt::Notice kind);

// {"body", "edge", "title", "tone"}, in that order.
nlohmann::ordered_json payload_for(chatgpt::Notice kind);

// The window of notice `label`, placed by the primary monitor when it is known.
shell::WindowConfig window_for(chatgpt::Notice kind, const std::string& label,
                               const std::optional<shell::MonitorGeometry>& monitor);

// Closes open notices, opens the new one and schedules its closing; failures are logged.
void show(shell::Shell& shell, chatgpt::Notice kind, const Lifetime& lifetime = default_lifetime);

// The launcher's notice hook: each call shows the notice from the shell's pool for
// blocking work, so raising a notice never waits for the event loop.
std::shared_ptr<const chatgpt::Notifier> make_notifier(shell::Shell& shell, Lifetime lifetime = default_lifetime);

}  // namespace nw::notice
