/*
 * Supplies the Linux side of the entry functions: messages go to standard error, and asking for
 * the tray fails with status 1.
 */
#include "kestrunetray/entry.h"

namespace kestrune::app {

void messageBox(const std::string& caption, const std::string& text) { stderrLine(caption + ": " + text); }

int runTray() {
  stderrLine("The Kestrune tray is not available in this build; the service runs without it.");
  return 1;
}

}  // namespace kestrune::app
