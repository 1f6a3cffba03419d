#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"
#include "net/endpoint.hpp"

namespace nw::net {

// Succeeds when a TCP connection to `endpoint` opens within `timeout`; closes it at once.
boost::asio::awaitable<Status> tcp_connect(Endpoint endpoint, std::chrono::milliseconds timeout);

}  // namespace nw::net
