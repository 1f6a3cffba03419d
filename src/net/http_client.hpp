#pragma once
// A loopback HTTP/1.1 client. One time-out per client covers connecting, sending the
// request and reading the whole answer. Answers come back whatever their status.

#include <chrono>
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "net/endpoint.hpp"

namespace nw::net {

struct HttpResponse {
  unsigned status = 0;
  std::string body;

  // The body as JSON, or an error text when it is not.
  Result<nlohmann::json> json() const;
};

// For the dashboard's forwarded requests: the sidecar's largest answers (a features
// record with tens of thousands of custom entities, the activity log) stay far below.
inline constexpr std::uint64_t kDefaultBodyLimit = 64ull * 1024 * 1024;
// For the small status answers the loops and probes read (/health, /cdp-status,
// /json/list: a few kilobytes): whatever listens on those ports must not make us
// hold megabytes.
inline constexpr std::uint64_t kProbeBodyLimit = 256 * 1024;

class HttpClient {
 public:
  // An answer whose body is longer than `body_limit` bytes is a failed request.
  explicit HttpClient(std::chrono::milliseconds timeout, std::uint64_t body_limit = kDefaultBodyLimit)
      : timeout_(timeout), body_limit_(body_limit) {}

  boost::asio::awaitable<Result<HttpResponse>> get(Endpoint endpoint, std::string target) const;
  boost::asio::awaitable<Result<HttpResponse>> post_json(Endpoint endpoint, std::string target,
                                                         std::string json_body) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  std::uint64_t body_limit() const { return body_limit_; }

 private:
  boost::asio::awaitable<Result<HttpResponse>> send(Endpoint endpoint, std::string target, bool post,
                                                    std::string json_body) const;

  std::chrono::milliseconds timeout_;
  std::uint64_t body_limit_;
};

}  // namespace nw::net
