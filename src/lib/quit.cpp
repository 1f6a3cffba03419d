#include "lib/quit.hpp"

namespace nw::app {

void quit_sequence(shell::Shell& shell) {
  // With a registered Backend, ChatGPT is closed and then the sidecar stopped here,
  // once both are supervised.
  shell.request_exit(0);
}

}  // namespace nw::app
