#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/file.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/service.h"

namespace kestrune::app {

namespace {

constexpr const char* kUnit = "kestrune.service";

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "kestrune";
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

ServicePlatform defaultServicePlatform() {
  return ServicePlatform{base::runCmd, "/etc/systemd/system/kestrune.service", selfPath(), stderrLine};
}

std::string unitFile(const std::string& executable) {
  // systemd splits ExecStart at spaces unless the path is quoted.
  std::string exec = executable.find(' ') != std::string::npos ? "\"" + executable + "\"" : executable;
  // The service reads nothing in the users' homes; only a program installed inside one
  // needs that tree visible (read-only) to start at all.
  bool inHome = executable.starts_with("/home/") || executable.starts_with("/root/") ||
                executable.starts_with("/run/user/");
  // The description is a comment: Documentation= takes only URLs.
  return "# " + std::string(kServiceDescription) + "\n"
         "[Unit]\n"
         "Description=" + std::string(kServiceDisplayName) + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + exec + " --service\n"
         "KillMode=mixed\n"
         "TimeoutStopSec=15\n"
         // Root, but only with what the tunnel needs: the TUN device, addresses, routes and
         // the per-link DNS all take CAP_NET_ADMIN; the files it writes (/etc/resolv.conf,
         // its own folders, the key) are root's own, so no DAC or chown override is kept.
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=CAP_NET_ADMIN\n"
         "ProtectHome=" + std::string(inHome ? "read-only" : "yes") + "\n"
         "PrivateTmp=yes\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

base::Error installService(const ServicePlatform& p) {
  std::error_code ec;
  if (std::filesystem::exists(p.unitPath, ec)) return base::Error::New("The Kestrune service is already installed");
  {
    std::string tmp = p.unitPath + ".tmp";
    std::ofstream f(tmp, std::ios::trunc);
    f << unitFile(p.executable);
    f.close();
    if (!f) return base::Error::New("write " + tmp + ": cannot write the unit file");
    std::filesystem::rename(tmp, p.unitPath, ec);
    if (ec) return base::Error::New("rename " + tmp + ": " + ec.message());
  }
  auto data = knownDir("ProgramData", "Kestrune");
  if (!data) return data.error();
  auto logs = logDir();
  if (!logs) return logs.error();
  // Every user may read the data folder. The log folder is the service's alone (logDir
  // keeps it so); each tray logs into its user's own folder.
  std::filesystem::permissions(*data, std::filesystem::perms(0755), ec);
  if (ec) return base::Error::New("chmod " + base::PathToUTF8(*data) + ": " + ec.message());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"daemon-reload"}, std::vector<std::string>{"enable", "--now", kUnit}}) {
    if (auto r = p.run("systemctl", args); !r) return r.error();
  }
  p.say("Installed and started the Kestrune service");
  return {};
}

base::Error uninstallService(const ServicePlatform& p) {
  std::error_code ec;
  if (!std::filesystem::exists(p.unitPath, ec)) return base::Error::New("The Kestrune service is not installed");
  (void)p.run("systemctl", {"stop", kUnit});  // the answer is ignored, as with a stop request
  for (int i = 0; i < 50; i++) {
    auto r = p.run("systemctl", {"is-active", kUnit});
    // is-active exits non-zero once the unit is no longer running, or when it fails.
    if (!r) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (auto r = p.run("systemctl", {"disable", kUnit}); !r) return r.error();
  std::filesystem::remove(p.unitPath, ec);
  if (ec) return base::Error::New("remove " + p.unitPath + ": " + ec.message());
  (void)p.run("systemctl", {"daemon-reload"});
  return {};
}

base::Result<bool> startsAutomatically(const ServicePlatform& p) {
  auto r = p.run("systemctl", {"is-enabled", kUnit});
  if (r) return std::string(base::trimSpace(*r)) == "enabled";
  // is-enabled exits 1 for a disabled unit; that is an answer, not a failure.
  if (r.error().message().find(": disabled") != std::string::npos) return false;
  return base::Fail(r.error());
}

base::Error setStartType(const ServicePlatform& p, bool automatic) {
  auto r = p.run("systemctl", {automatic ? "enable" : "disable", kUnit});
  return r ? base::Error() : r.error();
}

bool isServiceProcess(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--service") return false;
  auto id = base::Getenv("INVOCATION_ID");
  return id && !id->empty();
}

void stderrLine(const std::string& text) {
  std::string line = base::log::FormatRFC3339Millis(std::chrono::system_clock::now()) + " " + text + "\n";
  (void)!::write(2, line.data(), line.size());
}

}  // namespace kestrune::app

// ---- The service role ----

#include <pthread.h>

#include "engine/dataplane/client_router_linux.h"
#include "engine/dataplane/resolv_conf_linux.h"
#include "kestrunetray/pipe.h"

namespace kestrune::app {

base::Error runAsService() {
  auto file = openDailyLog("service");
  if (!file) return file.error();
  base::log::Logger log = newFileLogger(*file);
  // A service that died with the tunnel up left its resolver file behind; a user who never
  // connects again still gets the old one back.
  if (base::Error e = dataplane::RecoverResolvConf(dataplane::LinuxRouterOptions{}.resolvConfPath)) {
    log.Warn("Could not restore the resolver file of an earlier run", {{"err", e}});
  }

  // SIGTERM (systemctl stop, shutdown) and SIGINT are the stop request; they are taken by
  // sigwait below, so every thread started from here on blocks them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  {
    ServiceHost host(log, defaultServicePlatform(), ServiceHostOptions{.pipeName = controlPipeName()});
    host.start();
    log.Info("Service running");
    int sig = 0;
    sigwait(&stopSignals, &sig);
    host.stop();
  }
  log.Info("Service stopped");
  return {};
}

}  // namespace kestrune::app
