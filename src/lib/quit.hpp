#pragma once
// The orderly quit shared by the tray's Quit item, a second launch with "--quit" and
// the page's quit command.

#include "shell/shell.hpp"

namespace nw::app {

// Closes ChatGPT and the sidecar (once they are supervised) and exits with status 0.
void quit_sequence(shell::Shell& shell);

}  // namespace nw::app
