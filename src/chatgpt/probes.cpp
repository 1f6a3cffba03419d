#include "chatgpt/probes.hpp"

#include <optional>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"
#include "net/http_client.hpp"
#include "net/tcp_probe.hpp"

namespace nw::chatgpt {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// A real /json/list, /health or /cdp-status holds dozens of values, not thousands.
constexpr nw::json::Bounds kAnswerBounds{nw::json::kMaxNesting, 10'000};

json parse(std::string_view body) { return nw::json::parse_bounded(body, kAnswerBounds); }

// A member that is absent takes its default; one of another type spoils the document.
bool optional_member_is(const json& object, const char* key, json::value_t type) {
  auto found = object.find(key);
  return found == object.end() || found->type() == type;
}

bool is_chatgpt_page(const json& target, std::string_view prefix) {
  const auto type = target.value("type", std::string());
  const auto url = target.value("url", std::string());
  return type == "page" && std::string_view(url).starts_with(prefix);
}

}  // namespace

bool lists_chatgpt_page(std::string_view json_list_body, std::string_view page_prefix) {
  auto targets = parse(json_list_body);
  if (!targets.is_array()) return false;
  bool found = false;
  for (const auto& target : targets) {
    if (!target.is_object() || !optional_member_is(target, "type", json::value_t::string) ||
        !optional_member_is(target, "url", json::value_t::string)) {
      return false;
    }
    found = found || is_chatgpt_page(target, page_prefix);
  }
  return found;
}

bool health_says_ready(std::string_view health_body) {
  auto health = parse(health_body);
  if (!health.is_object() || !optional_member_is(health, "ready", json::value_t::boolean)) return false;
  return health.value("ready", false);
}

bool cdp_status_says_attached(std::string_view cdp_status_body) {
  auto status = parse(cdp_status_body);
  if (!status.is_object() || !optional_member_is(status, "connected", json::value_t::boolean)) return false;
  auto inject_version = status.find("injectVersion");
  return status.value("connected", false) && inject_version != status.end() && !inject_version->is_null();
}

asio::awaitable<bool> Probes::listening(std::uint16_t port) const {
  if (config_.devtools && port == config_.cdp_port) co_return config_.devtools->connected();
  // A named endpoint: g++ 12 destroys a temporary argument of an awaited call twice.
  const net::Endpoint endpoint{config_.host, port};
  auto connected = co_await net::tcp_connect(endpoint, config_.connect_limit);
  co_return connected.ok();
}

asio::awaitable<std::optional<std::string>> Probes::get_body(std::uint16_t port, std::string path) const {
  // A fresh client per probe: nothing is shared between probes.
  const net::HttpClient client(config_.http_limit, net::kProbeBodyLimit);
  const net::Endpoint endpoint{config_.host, port, port == config_.sidecar_port ? config_.sidecar_access : nullptr};
  auto response = co_await client.get(endpoint, std::move(path));
  if (!response) co_return std::nullopt;
  co_return std::move(response.value().body);
}

// Every awaited value is held in a named local first: g++ 12 miscompiles co_await
// used inside a larger expression (negated, or in a condition) in some of these.

bool Probes::held_by_window() const {
  return !config_.port_holder || config_.port_holder(config_.cdp_port) == platform::PortHolder::Ours;
}

asio::awaitable<bool> Probes::chatgpt_cdp_ready() const {
  if (config_.devtools) co_return lists_chatgpt_target(config_.devtools->targets(), config_.page_prefix);
  const bool open = co_await listening(config_.cdp_port);
  if (!open || !held_by_window()) co_return false;
  const auto body = co_await get_body(config_.cdp_port, "/json/list");
  co_return body.has_value() && lists_chatgpt_page(*body, config_.page_prefix);
}

asio::awaitable<bool> Probes::port_held_by_other() const {
  if (config_.devtools) co_return false;
  const bool open = co_await listening(config_.cdp_port);
  if (!open) co_return false;
  // The holder decides where it can be told: our window signing in elsewhere is ours,
  // another browser listing a ChatGPT tab is not.
  if (config_.port_holder) co_return !held_by_window();
  const bool chatgpt = co_await chatgpt_cdp_ready();
  co_return !chatgpt;
}

asio::awaitable<bool> Probes::cdp_port_open(std::uint16_t port) const {
  if (config_.devtools && port == config_.cdp_port) co_return false;
  const bool open = co_await listening(port);
  if (!open) co_return false;
  // Where the holder is told by its socket, the debug port counts as free only when
  // nothing answers on it: the same view as port_held_by_other, so a program that
  // holds it without a DevTools endpoint cannot make ChatGPT open and close in turn.
  if (config_.port_holder && port == config_.cdp_port) co_return true;
  const auto body = co_await get_body(port, "/json/version");
  co_return body.has_value() && body->find("webSocketDebuggerUrl") != std::string::npos;
}

asio::awaitable<bool> Probes::sidecar_ready() const {
  const bool open = co_await listening(config_.sidecar_port);
  if (!open) co_return false;
  const auto body = co_await get_body(config_.sidecar_port, "/health");
  co_return body.has_value() && health_says_ready(*body);
}

asio::awaitable<bool> Probes::nimbusward_connected() const {
  const bool page = co_await chatgpt_cdp_ready();
  if (!page) co_return false;
  const bool open = co_await listening(config_.sidecar_port);
  if (!open) co_return false;
  const auto body = co_await get_body(config_.sidecar_port, "/cdp-status");
  co_return body.has_value() && cdp_status_says_attached(*body);
}

asio::awaitable<bool> Probes::debug_port_ours() const {
  if (config_.devtools) co_return config_.devtools->connected();
  if (!config_.port_holder) co_return co_await chatgpt_cdp_ready();
  const bool open = co_await listening(config_.cdp_port);
  co_return open && held_by_window();
}

}  // namespace nw::chatgpt
