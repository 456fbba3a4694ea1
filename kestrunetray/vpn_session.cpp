// The VPN session: one life of the tunnel, run by the manager's retry loop.
//   1. dial the engine  2. log the tunnel  3. netmask fallback  4. arrange the revert
//   5. apply the routes  6. Connected  7. wait for the end  8. revert, then close
#include <thread>

#include "base/printf.h"
#include "engine/ikev2/dial.h"
#include "engine/internal/ikev2/ike/client.h"
#include "kestrunetray/i18n.h"
#include "kestrunetray/vpn.h"

namespace kestrune::app {

namespace {

std::string dnsText(const std::vector<base::IPAddr>& dns) {
  std::string out = "[";
  for (size_t i = 0; i < dns.size(); i++) {
    if (i) out += ' ';
    out += dns[i].String();
  }
  return out + "]";
}

// Runs its function on every way out, in reverse order of arrangement.
class Cleanup {
 public:
  explicit Cleanup(std::function<void()> f) : f_(std::move(f)) {}
  ~Cleanup() {
    if (f_) f_();
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  std::function<void()> f_;
};

}  // namespace

std::pair<bool, base::Error> Manager::session(const base::Context& token, const Settings& settings,
                                              const std::string& psk) {
  ikev2::Config cfg;
  // The values the settings check accepted: blanks around them (a pasted value, or one
  // stored before saving trimmed) would make every dial fail.
  const Settings dialled = settings.Trimmed();
  cfg.Server = dialled.Server;
  cfg.LocalID = dialled.LocalID;
  cfg.PSK = psk;
  cfg.Port = 500;
  cfg.TUNName = "Kestrune";
  cfg.Logger = log;
  auto dialed = dial ? dial(token, cfg) : ikev2::Dial(token, cfg);
  // UDP may be blocked on the way (hotel and guest networks): a gateway that also takes
  // TCP is tried there, but only after silence, never after an answer such as a refusal.
  if (!dialed && dialled.TCPFallback && !token.Done() && errors::Is(dialed.error(), ike::ErrIOTimeout)) {
    log.Warn("No answer over UDP; trying TCP", {{"server", cfg.Server}});
    cfg.TCP = true;
    cfg.Port = 0;  // the gateway's NAT-T port, 4500
    dialed = dial ? dial(token, cfg) : ikev2::Dial(token, cfg);
  }
  if (!dialed) {
    return {false, base::Errorf("{}: {}", tr("status.handshakeFailed"), base::wrap(dialed.error()))};
  }
  std::shared_ptr<client::Session> engine = dialed->first;
  const client::Result& r = dialed->second;
  Cleanup closeEngine([&] { (void)engine->Close(); });
  // Where the session's packets leave from now, before the tunnel's routes exist.
  base::Result<base::IPAddr> local = base::Fail(base::Error::New("no route lookup"));
  if (network.localFor) local = network.localFor(r.Gateway);

  log.Info("IKEv2 tunnel established",
           {{"tun", r.TUNName}, {"ip", r.AssignedIP.String()}, {"gateway", r.Gateway.String()}});

  base::IPAddr mask = r.Netmask;
  if (!mask.valid() && r.AssignedIP.valid()) {
    mask = base::MaskV4(24);
    log.Warn("Server did not supply a netmask, using /24", {{"ip", r.AssignedIP.String()}});
  }

  dataplane::ClientRouter router(routerOps ? routerOps() : dataplane::NewPlatformRouterOps());
  router.TUNName = r.TUNName;
  router.IP = r.AssignedIP;
  router.Netmask = mask;
  router.IP6 = r.AssignedIP6;
  router.Prefix6 = r.Prefix6;
  router.Server = r.Gateway;
  router.DNS = r.DNS;
  router.Selectors = r.Selectors;
  // Declared after closeEngine, so it runs first: routes go before the engine session.
  Cleanup revert([&] {
    if (base::Error e = router.Revert()) log.Warn("Could not remove tunnel routes", {{"err", e}});
  });

  if (base::Error e = router.Apply()) {
    return {true, base::Errorf("{}: {}", tr("status.routingFailed"), base::wrap(e))};
  }
  log.Info("Tunnel routes applied",
           {{"ip", r.AssignedIP.String()}, {"mask", mask.valid() ? mask.String() : ""}, {"dns", dnsText(r.DNS)}});
  for (const std::string& note : router.Notes) log.Warn("Tunnel routes: " + note);
  std::string ip = r.AssignedIP.valid() ? r.AssignedIP.String() : std::string();
  // The hotel network that is also the home network: the user should know why some hosts
  // are not where they expect.
  set({State::Connected, router.Overlaps.empty() ? trf("status.ip", ip)
                                                 : trf("status.ipOverlap", ip, router.Overlaps.front().String())});

  // Beside the wait, follow the network: a move keeps the tunnel, a lost path ends it.
  auto [waitCtx, endWait] = base::WithCancel(token);
  base::Error lost;
  std::thread follower;
  if (!local) {
    log.Warn("Cannot tell the local address towards the gateway; network changes are not followed",
             {{"err", local.error()}});
  } else {
    dataplane::FollowOptions follow = network;
    follow.gateway = r.Gateway;
    follow.local = *local;
    follow.inner.clear();
    if (r.AssignedIP.valid()) follow.inner.push_back(r.AssignedIP);
    if (r.AssignedIP6.valid()) follow.inner.push_back(r.AssignedIP6);
    follow.roam = [engine] { return engine->Roam(); };
    follow.log = log;
    follower = std::thread([&lost, endWait = endWait, follow = std::move(follow), ctx = waitCtx] {
      base::Error e = dataplane::FollowNetwork(ctx, follow);
      if (errors::Is(e, dataplane::ErrNetworkChanged)) {
        lost = e;
        endWait(e);
      }
    });
  }
  base::Error waited = engine->Wait(waitCtx);
  endWait();
  if (follower.joinable()) follower.join();
  if (token.Done()) return {true, {}};
  if (lost) return {true, lost};
  if (!waited) return {true, base::Error::New(std::string(tr("status.serverEnded")))};
  return {true, waited};
}

}  // namespace kestrune::app
