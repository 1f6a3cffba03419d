#include "lib/quit.hpp"

#include "state.hpp"

namespace nw::app {

void quit_sequence(shell::Shell& shell) {
  // ChatGPT first, so it never runs without NimbusWard; then the sidecar.
  if (auto backend = shell.state<Backend>()) {
    if (backend->chatgpt) backend->chatgpt->quit_with_nimbusward();
    if (backend->sidecar) backend->sidecar->stop();
  }
  shell.request_exit(0);
}

}  // namespace nw::app
