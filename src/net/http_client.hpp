#pragma once
// A loopback HTTP/1.1 client. One time-out per client covers connecting, sending the
// request and reading the whole answer. Answers come back whatever their status.

#include <chrono>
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

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  boost::asio::awaitable<Result<HttpResponse>> get(Endpoint endpoint, std::string target) const;
  boost::asio::awaitable<Result<HttpResponse>> post_json(Endpoint endpoint, std::string target,
                                                         std::string json_body) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  boost::asio::awaitable<Result<HttpResponse>> send(Endpoint endpoint, std::string target, bool post,
                                                    std::string json_body) const;

  std::chrono::milliseconds timeout_;
};

}  // namespace nw::net
