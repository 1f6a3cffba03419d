/*
 * Produces the page side of the bridge as text: the script injected into each page, parsing of the
 * JSON that script posts, the reply text its Promises settle with, and the script that hands
 * events to listeners. A page's message arrives through parse_bridge_message, and the handler's
 * Reply returns through encode_reply, which the script's settle turns into resolve or reject.
 */
#include "shell/page_bridge.hpp"

#include "base/json_strict.hpp"

namespace nw::shell {

std::string_view bridge_script() {
  // The early return on an existing window.nimbus keeps a second injection from wrapping console
  // twice; defineProperty with only a value leaves the frozen object non-writable. Console posts
  // are not awaited.
  static constexpr std::string_view kScript = R"JS((() => {
  if (window.nimbus) return;
  const channel = window.webkit.messageHandlers.nimbus;
  const listeners = new Map();
  const post = (message) => channel.postMessage(JSON.stringify(message)).then((text) => JSON.parse(text));
  const settle = (reply) => ('error' in reply ? Promise.reject(reply.error) : reply.value);
  const nimbus = {
    invoke(name, args = {}) {
      return post({ kind: 'invoke', name, args }).then(settle);
    },
    listen(name, handler) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(handler);
      return () => listeners.get(name).delete(handler);
    },
    closeWindow() {
      return post({ kind: 'close' }).then(settle);
    },
    __dispatch(name, envelope) {
      for (const handler of listeners.get(name) || []) {
        try { handler(envelope); } catch (error) { console.error(error); }
      }
    },
  };
  Object.defineProperty(window, 'nimbus', { value: Object.freeze(nimbus) });
  for (const level of ['debug', 'log', 'info', 'warn', 'error']) {
    const original = console[level].bind(console);
    console[level] = (...parts) => {
      try {
        channel.postMessage(JSON.stringify({ kind: 'console', level, text: parts.map(String).join(' ') }));
      } catch (ignored) { /* logging must never break the page */ }
      original(...parts);
    };
  }
})();
)JS";
  return kScript;
}

namespace {

// A page may send anything: a member of the wrong type reads as its default.
std::string string_member(const nlohmann::json& object, const char* name, const char* fallback) {
  auto found = object.find(name);
  // A member of the wrong type falls back too: {"level": 3} yields "log".
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Texts from outside (the sidecar, the pages) may hold invalid UTF-8; it is replaced
// rather than allowed to abort the serialisation.
template <class Json>
std::string dump_lenient(const Json& value) {
  // Indent -1 gives compact one-line output; ensure_ascii false keeps non-ASCII as UTF-8, and
  // invalid bytes become U+FFFD.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  auto json = nw::json::parse_bounded(text);
  // Any parse result that is not an object with a string "kind" is rejected here.
  if (!json.is_object() || !json.contains("kind") || !json["kind"].is_string()) {
    return Err{"malformed bridge message"};
  }
  const auto kind = json["kind"].get<std::string>();
  BridgeMessage message;
  if (kind == "invoke") {
    if (!json.contains("name") || !json["name"].is_string()) return Err{"command name missing"};
    message.kind = BridgeMessage::Kind::Invoke;
    message.name = json["name"].get<std::string>();
    // Without "args" the message keeps the struct's default empty object.
    if (json.contains("args")) {
      if (!json["args"].is_object()) return Err{"command arguments must be an object"};
      message.args = json["args"];
    }
  } else if (kind == "close") {
    message.kind = BridgeMessage::Kind::Close;
  } else if (kind == "console") {
    message.kind = BridgeMessage::Kind::Console;
    // Console messages never fail: {"kind":"console"} gives level "log" and empty text.
    message.level = string_member(json, "level", "log");
    message.text = string_member(json, "text", "");
  } else {
    return Err{"unknown bridge message " + kind};
  }
  return message;
}

std::string encode_reply(const Reply& reply) {
  // Exactly one of "value" or "error" is set, which the script's settle tells apart with the in
  // operator.
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  if (reply.ok()) {
    envelope["value"] = reply.value();
  } else {
    envelope["error"] = reply.error();
  }
  return dump_lenient(envelope);
}

// "notice-1" gives false; "main" or an empty label gives true.
bool window_may_use_commands(std::string_view window_label) { return !window_label.starts_with("notice-"); }

std::string event_dispatch_script(std::string_view event, const nlohmann::ordered_json& payload) {
  const nlohmann::ordered_json envelope{{"event", event}, {"payload", payload}};
  // JSON text is a valid JavaScript expression, so names and payloads need no other escaping.
  return "window.nimbus && window.nimbus.__dispatch(" + dump_lenient(nlohmann::json(event)) + ", " +
         dump_lenient(envelope) + ");";
}

}  // namespace nw::shell
