#pragma once
// Scripted answers for the debug-port and sidecar probes. Each answer is a function,
// so a test can make it change over time or move a fake clock when asked.

#include <atomic>
#include <functional>

#include "chatgpt/probe_set.hpp"

namespace nw::test {

class FakeProbes final : public chatgpt::ProbeSet {
 public:
  using Answer = std::function<bool()>;
  static Answer always(bool value) {
    return [value] { return value; };
  }

  Answer listening_9222 = always(false);
  Answer cdp_ready = always(false);
  // As the real probe: something answers on the port, and it is not ChatGPT's page.
  Answer held_by_other = [this] { return listening_9222() && !cdp_ready(); };
  Answer port_open = always(false);
  Answer sidecar = always(false);
  Answer connected = always(false);
  // Our window holds the port. Asked only when ChatGPT's page is not listed, where the
  // real probe without a holder lookup answers false, as this does by default.
  Answer ours = always(false);
  bool on_pipe = false;

  boost::asio::awaitable<bool> listening(std::uint16_t) const override { co_return listening_9222(); }
  boost::asio::awaitable<bool> chatgpt_cdp_ready() const override { co_return cdp_ready(); }
  boost::asio::awaitable<bool> port_held_by_other() const override { co_return held_by_other(); }
  boost::asio::awaitable<bool> cdp_port_open(std::uint16_t) const override { co_return port_open(); }
  boost::asio::awaitable<bool> sidecar_ready() const override { co_return sidecar(); }
  boost::asio::awaitable<bool> nimbusward_connected() const override { co_return connected(); }
  boost::asio::awaitable<bool> debug_port_ours() const override { co_return ours(); }
  bool devtools_on_pipe() const override { return on_pipe; }
};

}  // namespace nw::test
