#include "kestrunetray/entry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kestrune::app {

void runCommand(const std::string& argument, const ServicePlatform& p) {
  std::string a = argument;
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (a == "--install") {
    base::Error e = installService(p);
    messageBox("Kestrune", e ? e.message() : "The Kestrune service was installed and started.");
  } else if (a == "--uninstall") {
    base::Error e = uninstallService(p);
    messageBox("Kestrune", e ? e.message() : "The Kestrune service was removed.");
  }
}

int entry(const std::vector<std::string>& args) {
  if (isServiceProcess(args)) {
    if (base::Error e = runAsService()) {
      stderrLine(e.message());
      return 1;
    }
    return 0;
  }
  if (args.size() < 2) return runTray();
  runCommand(args[1], defaultServicePlatform());
  return 0;
}

}  // namespace kestrune::app
