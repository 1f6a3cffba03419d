#pragma once
// The questions the ChatGPT supervision asks about the debug port and the sidecar,
// behind an interface so the supervision can be tested against scripted answers.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

namespace nw::chatgpt {

class ProbeSet {
 public:
  virtual ~ProbeSet() = default;
  virtual boost::asio::awaitable<bool> listening(std::uint16_t port) const = 0;
  virtual boost::asio::awaitable<bool> chatgpt_cdp_ready() const = 0;
  virtual boost::asio::awaitable<bool> port_held_by_other() const = 0;
  virtual boost::asio::awaitable<bool> cdp_port_open(std::uint16_t port) const = 0;
  virtual boost::asio::awaitable<bool> sidecar_ready() const = 0;
  virtual boost::asio::awaitable<bool> nimbusward_connected() const = 0;
  // ChatGPT's window holds the debug port, whatever page it shows (it may be signing
  // in on another site). Where the holder cannot be told, the same as chatgpt_cdp_ready.
  virtual boost::asio::awaitable<bool> debug_port_ours() const = 0;
  // The window's DevTools are on a pipe only we hold (Linux), not on the debug port.
  virtual bool devtools_on_pipe() const { return false; }
};

}  // namespace nw::chatgpt
