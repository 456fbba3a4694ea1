/*
 * Turns the command line into one role and its exit status. The service check comes first, then a
 * bare program name starts the tray, and otherwise the first argument goes to runCommand with the
 * default platform.
 */
#include "kestrunetray/entry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace kestrune::app {

namespace {

// The unsigned char parameter matters: tolower is undefined for negative values, which bytes above
// 127 can be as plain char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

int runCommand(const std::string& argument, const ServicePlatform& p, bool quiet) {
  std::string a = lower(argument);
  base::Error e;
  std::string done;
  if (a == "--install") {
    e = installService(p);
    done = "The Kestrune service was installed and started.";
  } else if (a == "--uninstall") {
    e = uninstallService(p);
    done = "The Kestrune service was removed.";
  } else {
    return 0;
  }
  std::string text = e ? e.message() : done;
  if (quiet) {
    p.say(text);
  } else {
    messageBox("Kestrune", text);
  }
  return e ? 1 : 0;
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
  // The size check above makes begin() + 2 valid. The search skips the program name and the
  // command, so "--quiet" given alone is treated as an unknown command and returns 0.
  bool quiet = std::any_of(args.begin() + 2, args.end(), [](const std::string& a) { return lower(a) == "--quiet"; });
  return runCommand(args[1], defaultServicePlatform(), quiet);
}

}  // namespace kestrune::app
