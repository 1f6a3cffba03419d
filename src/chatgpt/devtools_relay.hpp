#pragma once
// The sidecar's way to ChatGPT's page on Linux. The window's DevTools are on a pipe only
// the application holds (devtools_browser.hpp); the relay serves on a loopback port what
// a DevTools client of a TCP port uses, and nothing more:
//   GET /json/list (or /json)      the window's pages, their WebSocket addresses on the relay
//   /devtools/page/<id> WebSocket  a session on that page, bridged to the pipe
// Every request must carry "Authorization: Bearer <the sidecar's current token>";
// any other gets 401 and reaches nothing. A request a web page could have made (an
// Origin or Sec-Fetch header, or a Host other than this loopback address) gets 403,
// token or not, and a client's session ends once the token it came with is replaced. The port is chosen by the system at start
// and handed to the sidecar, so no other program can be listening there first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "base/result.hpp"
#include "chatgpt/devtools_browser.hpp"
#include "net/service_access.hpp"

namespace nw::chatgpt {

struct DevtoolsRelayConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  // Whose token is required; a service without a token yet is refused everything.
  std::shared_ptr<const net::ServiceAccess> access;
  std::size_t max_clients = 8;
  // Connections whose request is still being read: a newer one closes the oldest, so
  // that no other program can use up our descriptors nor keep the sidecar out.
  std::size_t max_waiting = 32;
  std::size_t max_message = 16 * 1024 * 1024;  // one WebSocket message from a client
  std::chrono::milliseconds request_limit{5000};  // reading a request, attaching to a page
};

class DevtoolsRelay : public std::enable_shared_from_this<DevtoolsRelay> {
 public:
  static Result<std::shared_ptr<DevtoolsRelay>> start(std::shared_ptr<DevtoolsBrowser> browser,
                                                      DevtoolsRelayConfig config);
  std::uint16_t port() const { return port_; }
  // Any thread: no new connections; open sessions are closed.
  void stop();

 private:
  class Client;
  DevtoolsRelay(std::shared_ptr<DevtoolsBrowser> browser, DevtoolsRelayConfig config);
  void accept_next();
  boost::asio::awaitable<void> bridge(boost::beast::tcp_stream stream,
                                      boost::beast::http::request<boost::beast::http::empty_body> request,
                                      std::string target_id, std::string token);

  std::shared_ptr<DevtoolsBrowser> browser_;
  DevtoolsRelayConfig config_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::size_t clients_ = 0;  // strand only
  // Connections whose request is being read, oldest first (strand only).
  struct Reading {
    boost::beast::tcp_stream* stream;
  };
  std::vector<std::weak_ptr<Reading>> reading_;
  boost::asio::steady_timer accept_pause_;
  bool stopped_ = false;     // strand only
  std::vector<std::weak_ptr<Client>> open_;  // strand only
};

// Whether an Authorization header carries `token` as a bearer token, compared in time
// that depends on neither's content. An empty token matches nothing.
bool bearer_matches(std::string_view authorization, std::string_view token);

// Whether a request could have come from a web page: it names an Origin or a fetch
// context, or a Host other than a loopback name (with, if any, `port`).
bool looks_like_web_request(const boost::beast::http::request<boost::beast::http::empty_body>& request,
                            std::uint16_t port);

// The /json/list answer: the page targets with their WebSocket address on the relay.
std::string relay_target_list(const std::vector<DevtoolsTarget>& targets, std::string_view host, std::uint16_t port);

}  // namespace nw::chatgpt
