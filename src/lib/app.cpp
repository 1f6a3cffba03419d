#include "lib/app.hpp"

#include "lib/app_events.hpp"
#include "base/logging.hpp"
#include "lib/app_identity.hpp"
#include "lib/main_window.hpp"
#include "lib/paths.hpp"
#include "lib/setup.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace nw::app {

int run(int argc, char** argv) {
  log::init();
  // The termination-signal handler is installed here once quit and shutdown handling exists.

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
  handlers.setup = [resources](shell::Shell& shell, const std::vector<std::string>& args) {
    SetupSources sources;
    sources.resources = resources;
    return setup(shell, args, sources);
  };
  handlers.commands = std::make_shared<shell::CommandTable>();
  handlers.on_run_event = on_run_event;

  auto shell = shell::gtk::GtkShell::build(std::move(options), std::move(handlers));
  if (!shell) {
    log::app().error("error while building NimbusWard Desktop: {}", shell.error());
    return 1;
  }
  return shell.value()->run(argc, argv);
}

}  // namespace nw::app
