// Program entry: the run-mode choice and the administrative commands.
#pragma once

#include <string>
#include <vector>

#include "kestrunetray/service.h"

namespace kestrune::app {

// Shows the text to the user: a message box on Windows, standard error on Linux.
void messageBox(const std::string& caption, const std::string& text);

// "--install" / "--uninstall" in any letter case; anything else does nothing. Returns the
// exit status: 1 when the command failed, else 0. The outcome is shown in a message box,
// or, when quiet, written to standard error (p.say) for an installer to log: a box that
// nobody sees would stall a silent installation.
int runCommand(const std::string& argument, const ServicePlatform& p, bool quiet = false);

// The tray role; returns the exit status. Linux builds have no tray and say so.
int runTray();

// Chooses the role from the command line and runs it; returns the exit status. A
// "--quiet" after the command makes it quiet.
int entry(const std::vector<std::string>& args);

}  // namespace kestrune::app
