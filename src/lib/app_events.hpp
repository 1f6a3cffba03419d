#pragma once
// The shell's callbacks into the application: second launches, window events and
// run events.

#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace nw::app {

// A second launch handed over its arguments: "--quit" quits, anything else shows the window.
void on_second_launch(shell::Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// Turns the main window's close button into "hide"; returns true to refuse the close.
bool on_window_event(shell::Shell& shell, const std::string& label, shell::WindowEvent event);

void on_run_event(shell::Shell& shell, shell::RunEvent event);

}  // namespace nw::app
