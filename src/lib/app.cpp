#include "lib/app.hpp"

#include "app_commands.hpp"
#include "base/logging.hpp"
#include "lib/app_events.hpp"
#include "lib/app_identity.hpp"
#include "lib/main_window.hpp"
#include "lib/paths.hpp"
#include "lib/quit.hpp"
#include "lib/setup.hpp"
#include "platform/chatgpt_page.hpp"
#include "platform/linux/chat_window.hpp"
#include "platform/linux/debug_port_owner.hpp"
#include "platform/macos/companion_kill.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nw::app {

int run(int argc, char** argv) {
  log::init();
  platform::install_sigterm_handler();

  const auto resources = resource_dir();
  shell::gtk::ShellOptions options;
  options.application_id = std::string(kBundleId);
  options.pages_dir = pages_dir(resources);
  if (resources) options.window_icon = *resources / "icons" / "nimbusward-desktop-128.png";
  options.main_window = main_window_config();

  // Registered in this order: single instance, window events, set-up, commands, run events.
  shell::gtk::ShellHandlers handlers;
  handlers.on_second_launch = on_second_launch;
  handlers.on_window_event = on_window_event;
  // The sidecar's access token and listener check, for set-up and the forwarding commands.
  auto sidecar_access = std::make_shared<net::ServiceAccess>();
  handlers.setup = [resources, sidecar_access](shell::Shell& shell, const std::vector<std::string>& args) {
    SetupSources sources;
    sources.resources = resources;
    sources.sidecar_access = sidecar_access;
    sources.probes.page_prefix = platform::chatgpt_page_prefix();
#ifndef __APPLE__
    // ChatGPT's window is a browser that may leave chatgpt.com to sign in, and the
    // user's own browser may list a chatgpt.com tab: the port's owner tells them apart.
    sources.probes.port_holder = platform::debug_port_holder_lookup(platform::chat_window_config().profile_dir);
#endif
    return setup(shell, args, sources);
  };
  auto commands = std::make_shared<shell::CommandTable>();
  commands::AppCommandOptions command_options;
  command_options.quit = quit_sequence;
  command_options.sidecar.access = sidecar_access;
  commands::add_app_commands(*commands, std::move(command_options));
  handlers.commands = std::move(commands);
  handlers.on_run_event = on_run_event;

  int status = 1;
  {
    auto shell = shell::gtk::GtkShell::build(std::move(options), std::move(handlers));
    if (!shell) {
      log::app().error("error while building NimbusWard Desktop: {}", shell.error());
      return 1;
    }
    status = shell.value()->run(argc, argv);
  }
  // Taking the shell down dropped the signal listener, which put back the default
  // action: a signal on the last stretch must still take the companions along.
  platform::install_sigterm_handler();
  return status;
}

}  // namespace nw::app
