/*
 * Builds the service's connection manager and controller, joins them through callbacks and takes
 * them through one start and one stop. Status changes go from the manager to the controller's
 * broadcast, while start-type changes go from the controller to the platform. start() deals with
 * the stored settings before it launches the server thread, and stop() ends the connection before
 * it ends that thread.
 */
#include "kestrunetray/service.h"

#include "kestrunetray/config.h"

namespace kestrune::app {

base::Error syncStartSetting(const ServicePlatform& p, const Settings& s) {
  auto automatic = startsAutomatically(p);
  if (!automatic) return automatic.error();
  // Equal values return without a save, so the stored settings are rewritten only when the start
  // type really differs.
  if (s.StartWithWindows == *automatic) return {};
  Settings updated = s;
  updated.StartWithWindows = *automatic;
  return saveSettings(updated);
}

ServiceHost::ServiceHost(base::log::Logger log, ServicePlatform platform, ServiceHostOptions opts)
    : log_(std::move(log)), platform_(std::move(platform)), opts_(std::move(opts)) {
  mgr_ = std::make_unique<Manager>(log_);
  ctl_ = std::make_unique<controller>(log_, *mgr_, opts_.controllerTimes);
  mgr_->onChange = [ctl = ctl_.get()](const Status& s) { ctl->broadcast(s); };
  mgr_->runSession = [mgr = mgr_.get()](const base::Context& t, const Settings& s, const std::string& psk) {
    return mgr->session(t, s, psk);
  };
  ctl_->setStartType = [p = platform_](bool automatic) { return setStartType(p, automatic); };
  std::tie(token_, cancel_) = base::WithCancel(base::Context());
}

ServiceHost::~ServiceHost() {
  stop();
  // The manager first: its task, should it still run, publishes its last status to a
  // controller that is still there.
  mgr_.reset();
  ctl_.reset();
}

void ServiceHost::start() {
  auto [settings, loadErr] = loadSettings();
  if (!loadErr && !settings.Validate()) {
    if (base::Error e = syncStartSetting(platform_, settings)) {
      log_.Warn("Could not synchronize the service startup setting", {{"err", e}});
    }
    if (settings.ConnectOnStart && hasPSK()) {
      if (base::Error e = ctl_->connectStored()) log_.Warn("Could not connect at service startup", {{"err", e}});
    }
  }
  server_ = std::jthread([this, t = token_] {
    if (base::Error e = ctl_->serve(t, opts_.pipeName)) log_.Error("Control pipe server stopped", {{"err", e}});
  });
}

void ServiceHost::stop() {
  // The destructor calls stop() again after an explicit stop; the flag turns that second call into
  // a no-op.
  if (stopped_) return;
  stopped_ = true;
  mgr_->close();
  mgr_->WaitIdle(opts_.stopWait);
  if (mgr_->Active()) log_.Warn("The connection did not end in time");
  // serve() runs on this token, so the cancel must precede the join, which waits for serve() to
  // return.
  cancel_();
  if (server_.joinable()) server_.join();
  ctl_->shutdown();
}

}  // namespace kestrune::app
