/*
 * Forwards page requests to the sidecar over HTTP and turns its answers into results the pages can
 * show. Each kForwarded entry becomes a command. body_for shapes the command's argument into a
 * request body, sidecar_send sends it, and read_sidecar_answer turns the HTTP answer into JSON or
 * an error text. push_sidecar_config posts the three protection switches on its own and drops the
 * outcome.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include "base/json_strict.hpp"
#include "base/text.hpp"
#include "net/http_client.hpp"

namespace nw::commands {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {
// An error text from the sidecar is shown to the user: a line or two, not megabytes.
constexpr std::size_t kErrorTextChars = 500;
}  // namespace

asio::awaitable<Result<nlohmann::ordered_json>> sidecar_send(std::string method, std::string path, std::optional<json> body,
                                           std::chrono::milliseconds timeout, net::Endpoint endpoint) {
  // A client per call carries that call's own timeout.
  const net::HttpClient client(timeout);
  auto answer = method == "GET" ? co_await client.get(endpoint, path)
                                : co_await client.post_json(endpoint, path, body.value_or(json::object()).dump());
  // A request that got no HTTP answer at all is reported as the application still starting, with
  // the transport's error in brackets.
  if (!answer) co_return Err{fmt::format("NimbusWard is still starting ({})", answer.error())};
  co_return read_sidecar_answer(answer.value().status, answer.value().body);
}

Result<nlohmann::ordered_json> read_sidecar_answer(unsigned status, std::string_view body) {
  // Kept as the sidecar wrote it, key order included.
  auto value = nw::json::parse_bounded<nlohmann::ordered_json>(body);
  // An answer that is not JSON is shown as an error: only its beginning, whatever its size.
  if (value.is_discarded()) value = nlohmann::ordered_json{{"error", text::cut_to_chars(std::string(body.substr(0, 4 * kErrorTextChars)), kErrorTextChars)}};
  // Only 200 through 299 succeed. For example, a 502 with the plain body Bad gateway became
  // {"error": "Bad gateway"} above, so it fails with Bad gateway. A 404 whose JSON has no string
  // "error" fails with "request failed".
  if (status < 200 || status > 299) {
    auto error = value.is_object() ? value.find("error") : value.end();
    if (value.is_object() && error != value.end() && error->is_string()) {
      return Err{text::cut_to_chars(error->get<std::string>(), kErrorTextChars)};
    }
    return Err{"request failed"};
  }
  // A 2xx answer counts as success even when it is the error object built from a non-JSON body.
  return value;
}

asio::awaitable<void> push_sidecar_config(const SettingsStore& settings, net::Endpoint endpoint) {
  const auto current = settings.snapshot();
  const nlohmann::ordered_json switches{
      {"enabled", current.enabled}, {"remember", current.remember}, {"review", current.review}};
  // The answer is not read: nothing more than a status answer's size is taken in.
  const net::HttpClient client(1500ms, net::kProbeBodyLimit);
  (void)co_await client.post_json(endpoint, "/cdp-config", switches.dump());
}

namespace {

struct Forwarded {
  const char* command;
  const char* argument;  // empty: none
  const char* method;
  const char* path;
  std::chrono::milliseconds timeout;
};

// model_test allows 200 s and model_status 8 s; the rest allow 3 s.
constexpr Forwarded kForwarded[] = {
    {"get_activity", "", "GET", "/activity", 3s},
    {"get_desktop_features", "", "GET", "/desktop/features", 3s},
    {"set_detection", "patch", "POST", "/desktop/detection", 3s},
    {"set_entities", "list", "POST", "/desktop/entities", 3s},
    {"model_status", "query", "POST", "/desktop/model-status", 8s},
    {"model_test", "query", "POST", "/desktop/model-test", 200s},
    {"clear_session", "", "POST", "/session/clear", 3s},
};

// What the sidecar receives for a command's argument.
std::optional<json> body_for(const Forwarded& command, const json& args) {
  // For "list", the value is wrapped again under its own name. Any other named argument is sent as
  // its bare value. A POST with no argument sends {}, and a GET sends no body.
  const std::string argument = command.argument;
  if (argument == "list") return json{{"list", args.at("list")}};
  if (!argument.empty()) return args.at(argument);
  if (std::string(command.method) == "POST") return json::object();
  return std::nullopt;
}

}  // namespace

void add_forwarding_commands(shell::CommandTable& table, net::Endpoint endpoint) {
  for (const auto& forwarded : kForwarded) {
    std::vector<shell::ArgSpec> specs;
    // Only a command the table gives an argument gets one parameter, of any JSON type.
    if (*forwarded.argument != '\0') specs.push_back({forwarded.argument, shell::ArgType::Any});
    table.add_async(forwarded.command, std::move(specs),
                    [forwarded, endpoint](shell::CommandCall call) -> asio::awaitable<shell::Reply> {
                      auto answer = co_await sidecar_send(forwarded.method, forwarded.path,
                                                          body_for(forwarded, call.args), forwarded.timeout, endpoint);
                      if (!answer) co_return Err{answer.error()};
                      co_return std::move(answer.value());
                    });
  }
}

}  // namespace nw::commands
