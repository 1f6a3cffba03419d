#pragma once
// The background task that keeps ChatGPT running with its debug port and the sidecar
// attached, and reports ChatGPT's status to the pages every few seconds.

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "chatgpt/launcher.hpp"

namespace nw::chatgpt {

using EmitStatus = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// ensure(true) once, then forever: a pass, the status as "chatgpt-status", a pause.
boost::asio::awaitable<void> supervise_chatgpt(std::shared_ptr<ChatGptLauncher> launcher, EmitStatus emit);

// One pass: decides between leaving ChatGPT alone, closing it (another program holds
// the debug port) and having ensure restart it.
boost::asio::awaitable<void> rearm_if_needed(ChatGptLauncher& launcher);

}  // namespace nw::chatgpt
