// The Windows service host (service control manager, registry start type) arrives with the
// Windows issue; until then the administrative commands say so.
#include <cstdio>

#include "base/log.h"
#include "kestrunetray/service.h"

namespace kestrune::app {

namespace {
base::Error unavailable() { return base::Error::New("The Kestrune service is not available in this build"); }
}  // namespace

ServicePlatform defaultServicePlatform() {
  return ServicePlatform{[](const std::string& prog, const std::vector<std::string>&) -> base::Result<std::string> {
                           return base::Fail(base::Error::New(prog + ": not available in this build"));
                         },
                         "", "kestrune.exe", stderrLine};
}
std::string unitFile(const std::string&) { return {}; }
base::Error installService(const ServicePlatform&) { return unavailable(); }
base::Error uninstallService(const ServicePlatform&) { return unavailable(); }
base::Result<bool> startsAutomatically(const ServicePlatform&) { return base::Fail(unavailable()); }
base::Error setStartType(const ServicePlatform&, bool) { return unavailable(); }
bool isServiceProcess(const std::vector<std::string>&) { return false; }
base::Error runAsService() { return unavailable(); }

void stderrLine(const std::string& text) {
  std::string line = base::log::FormatRFC3339Millis(std::chrono::system_clock::now()) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace kestrune::app
