// The service host: the service role's start and stop sequence, its registration with the
// service manager, and the start-type synchronisation.
//
// Linux: systemd. --install writes /etc/systemd/system/kestrune.service (ExecStart = this
// executable with --service) and runs `systemctl enable --now`; start type automatic means
// enabled, on demand disabled. A process takes the service role when it was started with
// --service by systemd (INVOCATION_ID is set for every unit process); an interactive start
// never does. SIGTERM is the stop request.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/run_cmd.h"
#include "kestrunetray/settings.h"

namespace kestrune::app {

inline constexpr const char* kServiceName = "Kestrune";
inline constexpr const char* kServiceDisplayName = "Kestrune IKEv2 Service";
inline constexpr const char* kServiceDescription =
    "Manages the IKEv2/IPsec connection to the Lanterra for the Kestrune tray app.";

// What installation and start-type handling touch; tests replace every piece.
struct ServicePlatform {
  base::CommandRunner run;  // systemctl
  std::string unitPath;          // /etc/systemd/system/kestrune.service
  std::string executable;        // the running executable's full path
  std::function<void(const std::string&)> say;  // standard-error line with a time prefix
};
ServicePlatform defaultServicePlatform();

// The unit file for an executable.
std::string unitFile(const std::string& executable);

base::Error installService(const ServicePlatform& p);
base::Error uninstallService(const ServicePlatform& p);
// True when the service starts with the system.
base::Result<bool> startsAutomatically(const ServicePlatform& p);
// Sets the start type: automatic (enabled) or on demand (disabled).
base::Error setStartType(const ServicePlatform& p, bool automatic);
// Adopts the service manager's start type into the stored settings when they differ.
base::Error syncStartSetting(const ServicePlatform& p, const Settings& s);

// Whether this process was started as the service (see above).
bool isServiceProcess(const std::vector<std::string>& args);

// The service role; returns when the service has stopped.
base::Error runAsService();

// A line on standard error behind a date-and-time prefix.
void stderrLine(const std::string& text);

}  // namespace kestrune::app
