// "lumarit connect": dial, give the adapter its addresses, DNS servers and routes as the
// desktop session does, print one line per change, and on Ctrl-C or SIGTERM take the
// routes away, close the session and exit 0. SIGUSR1 prints the traffic counters.
// Rekeys run inside the session (the engine's log lines report them); when the gateway
// deletes the SA or stops answering, the reason is printed and lumarit exits 1.
#include "cmd/lumarit/connect.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <csignal>
#include <cstdio>

#include "base/printf.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/netwatch.h"
#include "engine/ikev2/session.h"

namespace kestrune::lumarit {

namespace {

std::atomic<bool> gStop{false};
std::atomic<bool> gStats{false};

extern "C" void onStop(int) { gStop.store(true); }
extern "C" void onStats(int) { gStats.store(true); }

template <typename... A>
void say(std::string_view f, const A&... args) {
  std::string line = base::Sprintf(f, args...);
  std::fprintf(stdout, "lumarit: %s\n", line.c_str());
  std::fflush(stdout);
}

void printCounters(client::Session& s) {
  auto* ike = dynamic_cast<ikev2::session*>(&s);
  if (!ike) return;
  auto st = ike->pump().Stats();
  say("traffic: rx %d packets %d bytes, tx %d packets %d bytes", st.Total.RxPackets, st.Total.RxBytes,
      st.Total.TxPackets, st.Total.TxBytes);
  std::string drops;
  for (const auto& [name, n] : st.Drops) {
    if (n) drops += base::Sprintf(" %s=%d", name, n);
  }
  if (!drops.empty()) say("drops:%s", drops);
}

}  // namespace

int runConnect(const std::string& variant, std::shared_ptr<client::Dialer> dialer, const Options& opts) {
  std::signal(SIGINT, onStop);
  std::signal(SIGTERM, onStop);
#ifdef SIGUSR1
  std::signal(SIGUSR1, onStats);
#endif
  auto gw = opts.find("gateway");
  say("connecting (%s) to %s", variant, gw != opts.end() ? gw->second : std::string("?"));

  // Ctrl-C during the handshake cancels it.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<bool> dialing{true};
  std::thread watch([&, c = cancel] {
    while (dialing.load()) {
      if (gStop.load()) {
        c();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto dialed = dialer->Dial(ctx);
  dialing.store(false);
  watch.join();
  if (!dialed) {
    say("connect failed: %v", dialed.error());
    return gStop.load() ? 0 : 1;
  }
  auto [session, result] = std::move(*dialed);
  if (base::Error e = result.Validate()) {
    say("unusable result: %v", e);
    (void)session->Close();
    return 1;
  }

  dataplane::ClientRouter router;
  router.TUNName = result.TUNName;
  router.IP = result.AssignedIP;
  router.Netmask = result.Netmask;
  if (result.AssignedIP.valid() && !result.Netmask.valid()) {
    router.Netmask = base::MaskV4(24);
    say("server did not supply a netmask, using /24");
  }
  router.IP6 = result.AssignedIP6;
  router.Prefix6 = result.Prefix6;
  router.Server = result.Gateway;
  router.DNS = result.DNS;
  router.Selectors = result.Selectors;
  std::string dns;
  for (const auto& d : result.DNS) {
    if (!dns.empty()) dns += ' ';
    dns += d.String();
  }
  say("connected on %s: IP %s/%s, IPv6 %s, DNS [%s], gateway %s", result.TUNName,
      result.AssignedIP.valid() ? result.AssignedIP.String() : "-",
      router.Netmask.valid() ? router.Netmask.String() : "-",
      result.AssignedIP6.valid() ? result.AssignedIP6.String() : "-", dns,
      result.Gateway.valid() ? result.Gateway.String() : "-");

  // Where packets leave from now, before the tunnel's routes exist: the follower compares
  // against it.
  base::Result<base::IPAddr> local = dataplane::LocalAddrTowards(result.Gateway);
  auto [followCtx, stopFollowing] = base::WithCancel(base::Context());
  std::mutex lostMu;
  base::Error lost;
  std::thread follower;

  int code = 0;
  base::Error applied = router.Apply();
  for (const std::string& note : router.Notes) say("%s", note);
  if (applied) {
    say("routing failed: %v", applied);
    code = 1;
  } else {
    say("routes applied; Ctrl-C disconnects");
    if (local) {
      dataplane::FollowOptions follow;
      follow.gateway = result.Gateway;
      follow.local = *local;
      if (result.AssignedIP.valid()) follow.inner.push_back(result.AssignedIP);
      if (result.AssignedIP6.valid()) follow.inner.push_back(result.AssignedIP6);
      follow.roam = [&session] {
        base::Error moved = session->Roam();
        if (!moved) say("the tunnel moved to the new local address");
        return moved;
      };
      follower = std::thread([&, follow = std::move(follow), c = followCtx] {
        base::Error ended = dataplane::FollowNetwork(c, follow);
        if (errors::Is(ended, dataplane::ErrNetworkChanged)) {
          std::lock_guard lk(lostMu);
          lost = ended;
        }
      });
    }
    for (;;) {
      auto [tick, stopTick] = base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
      base::Error w = session->Wait(tick);
      if (!w) {
        say("session ended");
        code = 1;
        break;
      }
      if (!tick.Done() || !errors::Is(w, base::ErrDeadlineExceeded)) {
        // The gateway ended it: deleted the SA or stopped answering.
        say("session ended: %v", w);
        code = 1;
        break;
      }
      if (gStop.load()) break;
      {
        std::lock_guard lk(lostMu);
        if (lost) {
          say("session ended: the network changed: %v", lost);
          code = 1;
          break;
        }
      }
      if (gStats.exchange(false)) printCounters(*session);
    }
  }
  stopFollowing();
  if (follower.joinable()) follower.join();
  say("disconnecting");
  if (base::Error e = router.Revert()) say("could not remove routes: %v", e);
  printCounters(*session);
  (void)session->Close();
  say("disconnected");
  return code;
}

}  // namespace kestrune::lumarit
