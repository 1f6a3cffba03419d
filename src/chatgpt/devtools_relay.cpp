/*
 * Serves a small DevTools endpoint on a loopback TCP port and bridges it to the browser's pipe.
 * Each accepted connection gets one coroutine that reads a single HTTP request header under a
 * deadline. It then refuses requests that look web-originated or lack the current bearer token,
 * answers the page list, or upgrades to a WebSocket. An upgraded connection becomes a Client: the
 * bridge coroutine reads commands and forwards them through DevtoolsBrowser::call, while
 * write_loop drains the Client's queue, and the wake timer links the two. All handlers and
 * coroutines run on the browser's strand, so clients_, reading_, open_ and stopped_ need no lock.
 */
#include "chatgpt/devtools_relay.hpp"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/json_strict.hpp"
#include "base/logging.hpp"

namespace nw::chatgpt {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using nlohmann::json;

namespace {

// Completion token that yields a tuple holding the error instead of throwing, so each co_await
// below checks its own error.
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPagePath = "/devtools/page/";
constexpr std::size_t kHeaderLimit = 8 * 1024;
// What may wait for a client that reads slowly before it is dropped.
constexpr std::size_t kQueuedLimit = 64 * 1024 * 1024;

// Compact one-line JSON; strings with invalid UTF-8 have those bytes replaced instead of making
// dump throw.
std::string dumped(const json& message) { return message.dump(-1, ' ', false, json::error_handler_t::replace); }

// Only a page target qualifies, so an upgrade naming a worker's or frame's id is refused even
// though the id exists.
bool is_page(const std::vector<DevtoolsTarget>& targets, std::string_view id) {
  for (const auto& target : targets) {
    if (target.type == "page" && target.id == id) return true;
  }
  return false;
}

}  // namespace

// The scheme is matched case-insensitively, so "Bearer x" and "BEARER x" both pass; the token
// itself must match exactly.
bool bearer_matches(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "bearer ";
  // An empty token refuses every request, so a service that has no token yet is locked out.
  if (token.empty() || authorization.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
  }
  const auto given = authorization.substr(kScheme.size());
  // As many steps as the token has characters, whatever was given.
  unsigned difference = given.size() == token.size() ? 0U : 1U;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Past the end of the given text, the token is compared with zero. For example, with token
    // "abc" and given "ab", the difference is already 1 from the size check, and the third step
    // XORs 'c' with 0.
    const unsigned char other = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    difference |= static_cast<unsigned char>(token[i]) ^ other;
  }
  return difference == 0;
}

// Any one of the four headers is enough to refuse. The Host header must be a loopback name alone
// or followed by ":port". With port 40123, "localhost:40123" passes, while "localhost:80" and
// "localhost.example" are refused. A missing Host reads as empty, matches no name, and is refused
// too.
bool looks_like_web_request(const http::request<http::empty_body>& request, std::uint16_t port) {
  for (const auto* name : {"Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest"}) {
    if (request.find(name) != request.end()) return true;
  }
  // A page that rebound its own name to 127.0.0.1 still sends that name.
  const std::string_view host = request[http::field::host];
  for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!host.starts_with(name)) continue;
    const auto rest = host.substr(name.size());
    if (rest.empty() || rest == fmt::format(":{}", port)) return false;
  }
  return true;
}

std::string relay_target_list(const std::vector<DevtoolsTarget>& targets, std::string_view host, std::uint16_t port) {
  json list = json::array();
  for (const auto& target : targets) {
    if (target.type != "page") continue;
    list.push_back({{"description", ""},
                    {"id", target.id},
                    {"title", target.title},
                    {"type", target.type},
                    {"url", target.url},
                    {"webSocketDebuggerUrl", fmt::format("ws://{}:{}{}{}", host, port, kPagePath, target.id)}});
  }
  return dumped(list);
}

// One WebSocket client on one page session. Its reads and writes run as two
// coroutines on the browser's strand; events and answers queue up for the writer.
class DevtoolsRelay::Client : public std::enable_shared_from_this<Client> {
 public:
  // The wake timer is bound to the strand so that cancels and waits stay ordered; token is the one
  // this client's request was admitted with.
  Client(websocket::stream<beast::tcp_stream> socket, const DevtoolsBrowser::Strand& strand,
         std::shared_ptr<const net::ServiceAccess> access, std::string token)
      : ws(std::move(socket)), wake(strand), access_(std::move(access)), token_(std::move(token)) {}

  // The sidecar it was opened for is still the current one: a respawned sidecar has a
  // new token, and nothing of the page may go on to the old one.
  bool still_allowed() const { return access_ && access_->token() == token_; }

  // Once finishing, messages are discarded. A changed token drops the socket, which also ends the
  // reader's pending read. queued counts the bytes not yet written; passing 64 MiB ends the client
  // instead of growing without bound. Cancelling wake resumes a writer that is idle.
  void enqueue(std::string message) {
    if (finishing) return;
    if (!still_allowed()) {
      drop();
      return;
    }
    queued += message.size();
    if (queued > kQueuedLimit) {
      log::chatgpt().warn("a DevTools client of the relay reads too slowly; closing it");
      finish();
      return;
    }
    outgoing.push_back(std::move(message));
    wake.cancel();
  }
  // The clear discards unsent messages; the writer then sends only a close frame.
  void finish() {
    finishing = true;
    outgoing.clear();
    wake.cancel();
  }
  // Closing the TCP socket aborts any pending read and write, so both of this client's coroutines
  // finish.
  void drop() {
    finish();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  // The only writer of this stream, so no two async_writes overlap. self keeps the Client alive
  // for as long as the loop runs. It flushes the queue in order, then either closes with
  // going_away when finishing or sleeps until the next cancel.
  asio::awaitable<void> write_loop() {
    auto self = shared_from_this();
    for (;;) {
      while (!outgoing.empty()) {
        std::string message = std::move(outgoing.front());
        outgoing.pop_front();
        queued -= message.size();
        ws.text(true);
        auto [error, written] = co_await ws.async_write(asio::buffer(message), kNoThrow);
        if (error) {
          drop();
          co_return;
        }
      }
      if (finishing) {
        auto [error] = co_await ws.async_close(websocket::close_code::going_away, kNoThrow);
        (void)error;
        co_return;
      }
      // A deadline that never arrives: only a cancel from enqueue, finish or the attach callback
      // ends this wait.
      wake.expires_at(asio::steady_timer::time_point::max());
      auto [ignored] = co_await wake.async_wait(kNoThrow);
      (void)ignored;
    }
  }

  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer wake;
  std::deque<std::string> outgoing;
  std::size_t queued = 0;
  bool finishing = false;
  bool answered = false;
  std::optional<std::string> session;

 private:
  std::shared_ptr<const net::ServiceAccess> access_;
  std::string token_;
};

// The acceptor and pause timer are made on the browser's strand, so their handlers run there.
DevtoolsRelay::DevtoolsRelay(std::shared_ptr<DevtoolsBrowser> browser, DevtoolsRelayConfig config)
    : browser_(std::move(browser)),
      config_(std::move(config)),
      acceptor_(browser_->strand()),
      accept_pause_(browser_->strand()) {}

// Binding happens before anything runs, so every failure comes back as an Err. host must be a
// literal IP, so "localhost" fails make_address. Port 0 lets the system choose, and port_ is read
// back from local_endpoint.
Result<std::shared_ptr<DevtoolsRelay>> DevtoolsRelay::start(std::shared_ptr<DevtoolsBrowser> browser,
                                                           DevtoolsRelayConfig config) {
  std::shared_ptr<DevtoolsRelay> relay(new DevtoolsRelay(std::move(browser), std::move(config)));
  boost::system::error_code error;
  const auto address = asio::ip::make_address(relay->config_.host, error);
  if (error) return Err{"the DevTools relay needs an IP address, not " + relay->config_.host};
  const tcp::endpoint endpoint(address, relay->config_.port);
  relay->acceptor_.open(endpoint.protocol(), error);
  if (!error) relay->acceptor_.bind(endpoint, error);
  if (!error) relay->acceptor_.listen(asio::socket_base::max_listen_connections, error);
  if (error) return Err{fmt::format("the DevTools relay cannot listen on {}: {}", relay->config_.host, error.message())};
  relay->port_ = relay->acceptor_.local_endpoint(error).port();
  if (error) return Err{"the DevTools relay has no port: " + error.message()};
  asio::dispatch(relay->browser_->strand(), [relay] { relay->accept_next(); });
  return relay;
}

// Dispatched onto the strand; stopped_ makes accept_next and any pending accept handler return
// without rearming.
void DevtoolsRelay::stop() {
  asio::dispatch(browser_->strand(), [self = shared_from_this()] {
    self->stopped_ = true;
    boost::system::error_code ignored;
    self->acceptor_.close(ignored);
    self->accept_pause_.cancel();
    for (auto& weak : self->open_) {
      if (auto client = weak.lock()) client->drop();
    }
    self->open_.clear();
  });
}

namespace {

// Every answer is JSON with no-store and no keep-alive. A write error is ignored because the
// connection ends either way; shutting down the send side marks the end for the client.
template <class Stream>
asio::awaitable<void> respond(Stream& stream, unsigned version, http::status status, std::string body) {
  http::response<http::string_body> response{status, version};
  response.set(http::field::content_type, "application/json; charset=UTF-8");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(false);
  response.body() = std::move(body);
  response.prepare_payload();
  auto [error, written] = co_await http::async_write(stream, response, kNoThrow);
  (void)error;
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// What a client may send: {"id": <integer>, "method": "<name>", "params": {…}?,
// "sessionId": "<a worker or frame it attached>"?}.
struct Command {
  // Kept as JSON so the client's own integer goes back to it unchanged.
  json id;
  std::string method;
  std::optional<json> params;
  // Empty means the command is for the attached session itself.
  std::string child;
};
// Returns nothing for any parse result that is not an object, an id that is not an integer, a
// non-string method, an empty or non-string sessionId, or params that are not an object. For
// example, {"id":"1",...} and "params":[] are both rejected.
std::optional<Command> command_of(std::string_view text) {
  auto message = nw::json::parse_bounded(text);
  if (!message.is_object()) return std::nullopt;
  const auto id = message.find("id");
  const auto method = message.find("method");
  const auto params = message.find("params");
  const auto child = message.find("sessionId");
  if (id == message.end() || !id->is_number_integer() || method == message.end() || !method->is_string()) {
    return std::nullopt;
  }
  Command command{*id, method->get<std::string>(), std::nullopt, {}};
  if (child != message.end()) {
    if (!child->is_string() || child->get_ref<const std::string&>().empty()) return std::nullopt;
    command.child = child->get<std::string>();
  }
  if (params != message.end()) {
    if (!params->is_object()) return std::nullopt;
    command.params = *params;
  }
  return command;
}

}  // namespace

// Only one accept is outstanding at a time; each handler rearms it. operation_aborted comes from
// stop closing the acceptor.
void DevtoolsRelay::accept_next() {
  if (stopped_) return;
  acceptor_.async_accept(browser_->strand(), [self = shared_from_this()](boost::system::error_code error,
                                                                         tcp::socket socket) {
    if (error == asio::error::operation_aborted || self->stopped_) return;
    if (error) {
      // Out of descriptors, most likely: accepting again at once would only spin.
      log::chatgpt().warn("the DevTools relay cannot accept a connection: {}", error.message());
      self->accept_pause_.expires_after(std::chrono::milliseconds(200));
      self->accept_pause_.async_wait([self](boost::system::error_code) { self->accept_next(); });
      return;
    }
    // When full, the connection waiting longest makes room: a program holding idle
    // connections open cannot keep the sidecar's quick request out.
    std::erase_if(self->reading_, [](const auto& entry) { return entry.expired(); });
    if (self->reading_.size() >= self->config_.max_waiting) {
      if (auto oldest = self->reading_.front().lock()) {
        boost::system::error_code ignored;
        oldest->stream->socket().close(ignored);
      }
      self->reading_.erase(self->reading_.begin());
    }
    {
      // Reading holds a raw pointer into this coroutine's stream, and reading_ keeps only a weak
      // reference to it. The deadline also bounds the response writes below, and a body limit of
      // zero refuses any request with a body.
      auto serve = [](std::shared_ptr<DevtoolsRelay> relay, tcp::socket accepted) -> asio::awaitable<void> {
        beast::tcp_stream stream(std::move(accepted));
        auto reading = std::make_shared<Reading>(Reading{&stream});
        relay->reading_.push_back(reading);
        stream.expires_after(relay->config_.request_limit);
        beast::flat_buffer buffer;
        http::request_parser<http::empty_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(0);
        auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
        reading.reset();  // the stream may move on from here
        if (read_error) co_return;
        auto request = parser.release();
        // The order matters: a web-looking request gets 403 before the token is checked, and only
        // then is the request routed.
        if (looks_like_web_request(request, relay->port_)) {
          co_await respond(stream, request.version(), http::status::forbidden, R"({"error":"forbidden"})");
          co_return;
        }
        // The token is read once here; the Client compares against it later, so a replaced token
        // ends the session.
        const auto token = relay->config_.access ? relay->config_.access->token() : std::string();
        if (!bearer_matches(request[http::field::authorization], token)) {
          co_await respond(stream, request.version(), http::status::unauthorized, R"({"error":"unauthorized"})");
          co_return;
        }
        const std::string target(request.target());
        if (websocket::is_upgrade(request)) {
          // The id is everything after the prefix and must be a page in the browser's current
          // snapshot.
          const auto id = target.starts_with(kPagePath) ? target.substr(kPagePath.size()) : std::string();
          if (id.empty() || !is_page(relay->browser_->targets(), id)) {
            co_await respond(stream, request.version(), http::status::not_found, R"({"error":"no such page"})");
          } else if (relay->clients_ >= relay->config_.max_clients) {
            co_await respond(stream, request.version(), http::status::service_unavailable, R"({"error":"busy"})");
          } else {
            co_await relay->bridge(std::move(stream), std::move(request), id, token);
          }
          co_return;
        }
        // Only an exact match is served; a query string or any other path gets 404.
        if (request.method() == http::verb::get && (target == "/json/list" || target == "/json")) {
          co_await respond(stream, request.version(), http::status::ok,
                           relay_target_list(relay->browser_->targets(), relay->config_.host, relay->port_));
        } else {
          co_await respond(stream, request.version(), http::status::not_found, R"({"error":"not found"})");
        }
      };
      // Each connection runs detached on the strand; the shared_ptr passed in keeps the relay
      // alive until it finishes.
      asio::co_spawn(self->browser_->strand(), serve(self, std::move(socket)), asio::detached);
    }
    self->accept_next();
  });
}

asio::awaitable<void> DevtoolsRelay::bridge(beast::tcp_stream stream, http::request<http::empty_body> request,
                                            std::string target_id, std::string token) {
  // The request deadline ends here; the WebSocket's suggested server timeouts take over from now
  // on.
  stream.expires_never();
  websocket::stream<beast::tcp_stream> ws(std::move(stream));
  // A client message over max_message fails the read, which ends the bridge.
  ws.read_message_max(config_.max_message);
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  auto [accept_error] = co_await ws.async_accept(request, kNoThrow);
  if (accept_error) co_return;

  auto client = std::make_shared<Client>(std::move(ws), browser_->strand(), config_.access, std::move(token));
  const std::weak_ptr<Client> weak = client;
  ++clients_;
  open_.push_back(client);
  std::erase_if(open_, [](const auto& entry) { return entry.expired(); });

  // The sink holds weak references so the browser never keeps a Client alive.
  DevtoolsBrowser::SessionSink sink{
      [weak](json event) {
        if (auto open = weak.lock()) open->enqueue(dumped(event));
      },
      [weak] {
        if (auto open = weak.lock()) open->finish();
      }};
  // If the client is gone or finishing, a session that was just opened is detached at once so that
  // none stays orphaned.
  browser_->attach(target_id, std::move(sink), [weak, browser = browser_](std::optional<std::string> session) {
    auto open = weak.lock();
    if (!open || open->finishing) {
      if (session) browser->detach(*session);  // the client left while we waited
      return;
    }
    open->answered = true;
    open->session = std::move(session);
    open->wake.cancel();
  });
  // done may already have run, and set answered, before this check; otherwise this waits for it at
  // most request_limit.
  if (!client->answered) {
    client->wake.expires_after(config_.request_limit);
    auto [ignored] = co_await client->wake.async_wait(kNoThrow);
    (void)ignored;
  }
  // A timeout, a refusal or a lost pipe all leave session empty; the client is told to try again
  // later.
  if (!client->session) {
    client->finishing = true;
    auto [error] = co_await client->ws.async_close(websocket::close_code::try_again_later, kNoThrow);
    (void)error;
    --clients_;
    co_return;
  }

  asio::co_spawn(browser_->strand(), client->write_loop(), asio::detached);
  const auto session = *client->session;
  for (;;) {
    beast::flat_buffer buffer;
    auto [read_error, read] = co_await client->ws.async_read(buffer, kNoThrow);
    // The token is checked on every message, and finishing is set by the queue limit or by
    // on_detached.
    if (read_error || client->finishing || !client->still_allowed()) break;
    auto command = command_of(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
    if (!command) continue;  // not a command: nothing to answer it by
    // The browser answers under an id of ours; the client gets its own back.
    browser_->call(session, command->child, command->method, command->params ? &*command->params : nullptr,
                   [weak, id = command->id, child = command->child](const json& answer) {
                     auto open = weak.lock();
                     if (!open) return;
                     // For example, a client id 7 sent with child "W1" comes back as id 7 and
                     // sessionId "W1" on the browser's answer. Without a child, any sessionId is
                     // removed, so the answer reads as one from the client's own session.
                     json reply = answer;
                     reply["id"] = id;
                     if (child.empty()) {
                       reply.erase("sessionId");
                     } else {
                       reply["sessionId"] = child;
                     }
                     open->enqueue(dumped(reply));
                   });
  }
  // Detaching first stops events for this session; the drop then ends the writer, and the
  // decrement pairs with the increment above.
  browser_->detach(session);
  client->drop();
  --clients_;
}

}  // namespace nw::chatgpt
