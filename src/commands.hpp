#pragma once
// The page commands that reach the sidecar: the forwarding of dashboard requests,
// and pushing the protection switches.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/endpoint.hpp"
#include "settings/settings_store.hpp"
#include "shell/command_table.hpp"

namespace nw::commands {

// Where the sidecar listens; tests point it elsewhere.
inline net::Endpoint sidecar_endpoint() { return {"127.0.0.1", 8787}; }

// Sends one request to the sidecar and gives its JSON answer or an error text. Any
// method other than "GET" is a POST of `body` (or {} without one) as JSON.
boost::asio::awaitable<Result<nlohmann::ordered_json>> sidecar_send(std::string method, std::string path,
                                                           std::optional<nlohmann::json> body,
                                                           std::chrono::milliseconds timeout,
                                                           net::Endpoint endpoint = sidecar_endpoint());

// The sidecar's answer read as the page gets it: a 2xx body as JSON (a body that is not
// JSON becomes {"error": body}); any other status fails with the answer's "error" text,
// or "request failed" without one.
Result<nlohmann::ordered_json> read_sidecar_answer(unsigned status, std::string_view body);

// Tells the sidecar the three protection switches; the outcome is ignored.
boost::asio::awaitable<void> push_sidecar_config(const SettingsStore& settings,
                                                 net::Endpoint endpoint = sidecar_endpoint());

// The seven commands that hand a dashboard request to the sidecar unchanged.
void add_forwarding_commands(shell::CommandTable& table, net::Endpoint endpoint = sidecar_endpoint());

}  // namespace nw::commands
