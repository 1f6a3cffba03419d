#include "lib/quit.hpp"

#include "platform/spawn_gate.hpp"
#include "state.hpp"

namespace nw::app {

void close_companions_in_order(shell::Shell& shell) {
  // Nothing may open ChatGPT or start a sidecar from here on; a launch under way finishes
  // first, so that closing ChatGPT below also closes what it just opened.
  platform::companion_spawns().close_and_drain(2000);
  // ChatGPT first, so it never runs without NimbusWard; then the sidecar.
  if (auto backend = shell.state<Backend>()) {
    if (backend->chatgpt) backend->chatgpt->quit_with_nimbusward();
    if (backend->sidecar) backend->sidecar->stop();
  }
}

void quit_sequence(shell::Shell& shell) {
  close_companions_in_order(shell);
  shell.request_exit(0);
}

}  // namespace nw::app
