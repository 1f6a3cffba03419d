#include "lib/quit.hpp"

#include "state.hpp"

namespace nw::app {

void quit_sequence(shell::Shell& shell) {
  // ChatGPT first, so it never runs without NimbusWard; the sidecar is stopped here
  // once it is supervised.
  if (auto backend = shell.state<Backend>(); backend && backend->chatgpt) backend->chatgpt->quit_with_nimbusward();
  shell.request_exit(0);
}

}  // namespace nw::app
