#pragma once
// How to talk to a local service of ours that other programs on the machine must not
// use or impersonate: the bearer token it was given at launch, sent with every
// request, and a check that the program listening on its port is really ours, made
// before anything (the token included) is sent to it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace nw::net {

class ServiceAccess {
 public:
  // The token of the service's current process; empty: none is sent.
  void set_token(std::string token);
  std::string token() const;

  // Answers whether whatever listens on the port is ours; unset: everyone is believed.
  // Nothing listening counts as ours, so that a refused connection stays a refusal.
  void set_listener_check(std::function<bool(std::uint16_t port)> check);
  bool listener_is_ours(std::uint16_t port) const;

  // Answers, once connected from `client_port`, whether the socket at the other end
  // is ours. Asked after connecting and before anything is written: a listener that
  // came and went between the first check and the connection is caught here.
  // Unset: everyone is believed.
  void set_connection_check(std::function<bool(std::uint16_t port, std::uint16_t client_port)> check);
  bool connection_is_ours(std::uint16_t port, std::uint16_t client_port) const;

 private:
  mutable std::mutex mutex_;
  std::string token_;
  std::function<bool(std::uint16_t)> check_;
  std::function<bool(std::uint16_t, std::uint16_t)> connection_check_;
};

// The error text of a request refused because another program holds the port.
std::string held_by_other_program(std::uint16_t port);

}  // namespace nw::net
