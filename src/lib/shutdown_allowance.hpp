#pragma once
// Lets the system end the application: the raw SIGTERM/SIGINT handler, re-installed
// on every call, and once the hook for the system's terminate request (the end of the
// user session on Linux).

#include "shell/shell.hpp"

namespace nw::app {

// Called at the end of set-up and on every run event; the hook is put in place once.
void install_shutdown_allowance(shell::Shell& shell);

}  // namespace nw::app
