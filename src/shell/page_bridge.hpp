#pragma once
// The page side of the bridge (the script injected at document start) and the
// messages that cross it, independent of any web view.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "shell/command_table.hpp"

namespace nw::shell {

// Gives every page window.nimbus.invoke(name, args), .listen(name, handler) and
// .closeWindow(); console output is forwarded to the log.
std::string_view bridge_script();

// The name of the script message channel the bridge posts to.
inline constexpr const char* kBridgeChannel = "nimbus";

struct BridgeMessage {
  enum class Kind { Invoke, Close, Console };
  Kind kind = Kind::Invoke;
  std::string name;  // command name (Invoke)
  nlohmann::json args = nlohmann::json::object();
  std::string level;  // console level (Console)
  std::string text;   // console text (Console)
};

Result<BridgeMessage> parse_bridge_message(std::string_view text);

// What the page's Promise settles with: {"value": …} resolves, {"error": "…"} rejects.
std::string encode_reply(const Reply& reply);

// Windows labelled "notice-…" may only close themselves.
bool window_may_use_commands(std::string_view window_label);

// The script that hands an event to the page's listeners as {event, payload}.
std::string event_dispatch_script(std::string_view event, const nlohmann::ordered_json& payload);

}  // namespace nw::shell
