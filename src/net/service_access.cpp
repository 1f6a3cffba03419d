/*
 * Keeps the token and two ownership checks behind one mutex. The setters may replace them at any
 * time, and the queries read consistent copies.
 */
#include "net/service_access.hpp"

namespace nw::net {

void ServiceAccess::set_token(std::string token) {
  std::lock_guard lock(mutex_);
  token_ = std::move(token);
}

std::string ServiceAccess::token() const {
  std::lock_guard lock(mutex_);
  return token_;
}

void ServiceAccess::set_listener_check(std::function<bool(std::uint16_t)> check) {
  std::lock_guard lock(mutex_);
  check_ = std::move(check);
}

bool ServiceAccess::listener_is_ours(std::uint16_t port) const {
  std::function<bool(std::uint16_t)> check;
  {
    std::lock_guard lock(mutex_);
    // The check is copied out and called unlocked, so a slow check never holds the mutex or blocks
    // the setters.
    check = check_;
  }
  return !check || check(port);
}

void ServiceAccess::set_connection_check(std::function<bool(std::uint16_t, std::uint16_t)> check) {
  std::lock_guard lock(mutex_);
  connection_check_ = std::move(check);
}

bool ServiceAccess::connection_is_ours(std::uint16_t port, std::uint16_t client_port) const {
  std::function<bool(std::uint16_t, std::uint16_t)> check;
  {
    std::lock_guard lock(mutex_);
    check = connection_check_;
  }
  return !check || check(port, client_port);
}

std::string held_by_other_program(std::uint16_t port) {
  // For example, port 8080 gives "port 8080 is held by another program".
  return "port " + std::to_string(port) + " is held by another program";
}

}  // namespace nw::net
