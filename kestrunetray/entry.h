// Program entry: the run-mode choice and the administrative commands.
#pragma once

#include <string>
#include <vector>

#include "kestrunetray/service.h"

namespace kestrune::app {

// Shows the text to the user: a message box on Windows, standard error on Linux.
void messageBox(const std::string& caption, const std::string& text);

// "--install" / "--uninstall" in any letter case; anything else does nothing.
void runCommand(const std::string& argument, const ServicePlatform& p);

// The tray role; returns the exit status. Linux builds have no tray and say so.
int runTray();

// Chooses the role from the command line and runs it; returns the exit status.
int entry(const std::vector<std::string>& args);

}  // namespace kestrune::app
