#pragma once

#include <cstdint>
#include <string>

namespace nw::net {

// A literal IP address and port: no name look-up, whose duration no time-out covers.
struct Endpoint {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;

  std::string to_string() const { return address + ":" + std::to_string(port); }
};

}  // namespace nw::net
