#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/service_access.hpp"

namespace nw::net {

// A literal IP address and port: no name look-up, whose duration no time-out covers.
struct Endpoint {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // For a service of ours: its token and the check of who listens. Null: neither.
  std::shared_ptr<const ServiceAccess> access = nullptr;

  std::string to_string() const { return address + ":" + std::to_string(port); }
};

}  // namespace nw::net
