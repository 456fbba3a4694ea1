#include "kestrunetray/entry.h"

namespace kestrune::app {

void messageBox(const std::string& caption, const std::string& text) { stderrLine(caption + ": " + text); }

}  // namespace kestrune::app
