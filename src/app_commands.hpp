#pragma once
// The whole command surface of the pages: the state, switch, ChatGPT, link, permission
// and quit commands, together with the seven that forward to the sidecar.

#include <chrono>
#include <functional>
#include <string>

#include "base/build_info.hpp"
#include "commands.hpp"
#include "net/endpoint.hpp"
#include "shell/command_table.hpp"
#include "shell/shell.hpp"

namespace nw::commands {

struct AppCommandOptions {
  net::Endpoint sidecar = sidecar_endpoint();
  std::string version{build::version()};
  std::string system{build::system_name()};
  std::string support_address{build::support_address()};
  std::string sales_address{build::sales_address()};
  // The application's orderly quit: closes ChatGPT, stops the sidecar, asks the shell
  // to exit with 0. It belongs to the layer above, so it is handed in. Without one the
  // command only asks the shell to exit; the run-event handler then closes both.
  std::function<void(shell::Shell&)> quit;
  // How long "get_state" waits for set-up to register the state: the dashboard is shown
  // before the keychain and the settings are in, and its page asks at once.
  std::chrono::milliseconds state_wait{30000};
};

// Registers every page command in `table`.
void add_app_commands(shell::CommandTable& table, AppCommandOptions options = {});

}  // namespace nw::commands
