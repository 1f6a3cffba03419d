#pragma once
// The orderly quit shared by the tray's Quit item, a second launch with "--quit" and
// the page's quit command.

#include "shell/shell.hpp"

namespace nw::app {

// Stops further launches, then closes ChatGPT and the sidecar (once they are supervised).
void close_companions_in_order(shell::Shell& shell);

// close_companions_in_order, then exit with status 0.
void quit_sequence(shell::Shell& shell);

}  // namespace nw::app
