// The service host: the service role's start and stop sequence, its registration with the
// service manager, and the start-type synchronisation.
//
// Linux: systemd. --install writes /etc/systemd/system/kestrune.service (ExecStart = this
// executable with --service) and runs `systemctl enable --now`; start type automatic means
// enabled, on demand disabled. A process takes the service role when it was started with
// --service by systemd (INVOCATION_ID is set for every unit process); an interactive start
// never does. SIGTERM is the stop request.
//
// Windows: the service control manager. --install creates the service "Kestrune" (own
// process, automatic start, LocalSystem, this executable with --service) and starts it;
// the start type is read from the service's registry key and changed through the
// manager. A process takes the service role when the manager started it (its parent is
// the system's services.exe). Stop and Shutdown are the stop request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/run_cmd.h"
#include "kestrunetray/controller.h"
#include "kestrunetray/settings.h"
#include "kestrunetray/vpn.h"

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

// What the service runs between its start and its stop: the connection manager, the
// control channel and the start-up steps that join them.
//
// Stop order, and why: the manager is closed first, so that neither a "connect" still
// being answered nor a restart waiting for the old connection can start a tunnel behind
// the stop; then the connection gets stopWait to revert its routes; then the channel
// closes and the controller's restarts end; the manager, whose task publishes to the
// controller, is destroyed before the controller.
struct ServiceHostOptions {
  std::string pipeName;  // the control channel's name
  ControllerTimes controllerTimes;
  std::chrono::nanoseconds stopWait = std::chrono::seconds(10);
};

class ServiceHost {
 public:
  ServiceHost(base::log::Logger log, ServicePlatform platform, ServiceHostOptions opts);
  // Stops, if that has not happened yet, and waits for the connection task to end.
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // The manager runs its own session; tests may replace its dial, router or session
  // before start.
  Manager& manager() { return *mgr_; }
  controller& control() { return *ctl_; }

  // Adopts the start type, connects when the settings ask for it, and serves the channel.
  void start();
  // Returns when the connection has ended or stopWait has passed, and the channel is closed.
  void stop();

 private:
  base::log::Logger log_;
  ServicePlatform platform_;
  ServiceHostOptions opts_;
  std::unique_ptr<Manager> mgr_;
  std::unique_ptr<controller> ctl_;
  base::Context token_;
  base::CancelFunc cancel_;
  std::jthread server_;
  bool stopped_ = false;
};

// Whether this process was started as the service (see above).
bool isServiceProcess(const std::vector<std::string>& args);

// The service role; returns when the service has stopped.
base::Error runAsService();

// A line on standard error behind a date-and-time prefix.
void stderrLine(const std::string& text);

}  // namespace kestrune::app
