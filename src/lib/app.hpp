#pragma once

namespace nw::app {

// Process entry: logging, the shell with its handlers, and the event loop.
// Returns the process's exit status.
int run(int argc, char** argv);

}  // namespace nw::app
