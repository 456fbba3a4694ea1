// "lumarit serve": run the gateway, print one line when it is ready and one per peer that
// comes up or goes down, and on Ctrl-C or SIGTERM delete every peer's IKE SA, take the
// adapter and its addresses away and exit 0. SIGUSR1 prints the peer table. A gateway
// that cannot start (a port in use, no TUN) prints why and exits 1.
#include "cmd/lumarit/serve.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <thread>

#include "base/printf.h"
#include "cmd/lumarit/args.h"
#include "engine/ikev2/server.h"

namespace kestrune::lumarit {

namespace {

std::atomic<bool> gServeStop{false};
std::atomic<bool> gPeers{false};

extern "C" void onServeStop(int) { gServeStop.store(true); }
extern "C" void onServePeers(int) { gPeers.store(true); }

template <typename... A>
void serveSay(std::string_view f, const A&... args) {
  std::string line = base::Sprintf(f, args...);
  std::fprintf(stdout, "lumarit: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string peerLine(const client::PeerInfo& p) {
  return base::Sprintf("%s from %s, lease %s", p.ID, p.Address, p.Name.empty() ? std::string("-") : p.Name);
}

}  // namespace

int runServe(const std::string& variant, std::shared_ptr<client::Server> server) {
  std::signal(SIGINT, onServeStop);
  std::signal(SIGTERM, onServeStop);
#ifdef SIGUSR1
  std::signal(SIGUSR1, onServePeers);
#endif
  auto* gw = dynamic_cast<ikev2::server*>(server.get());
  if (gw) {
    gw->SetReadyObserver([&](const ikev2::server::Ready& r) {
      std::string addrs;
      for (const auto* a : {&r.Addr4, &r.Addr6}) {
        if (*a) addrs += (addrs.empty() ? "" : ", ") + (*a)->String();
      }
      serveSay("serving (%s) on IKE %s and NAT-T %s%s, adapter %s with %s; Ctrl-C stops", variant, r.IKE.String(),
          r.NATT.String(), r.TCP ? " and TCP " + r.TCP->String() : std::string(), r.TUNName, addrs);
    });
    gw->SetPeerObserver([](const client::PeerInfo& p, responder::PeerEvent ev) {
      if (ev == responder::PeerEvent::Up) {
        serveSay("peer up: %s", peerLine(p));
      } else {
        serveSay("peer down: %s", peerLine(p));
      }
    });
  }

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<bool> done{false};
  base::Error err;
  std::thread serving([&, s = server, c = ctx] {
    err = s->Serve(c);
    done.store(true);
  });
  bool stopping = false;
  while (!done.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (gServeStop.load() && !stopping) {
      stopping = true;
      serveSay("stopping: deleting every peer's IKE SA");
      cancel();
    }
    if (gPeers.exchange(false) && gw) {
      std::fputs(formatPeers(gw->Peers()).c_str(), stdout);
      std::string drops;
      for (const auto& [name, n] : gw->Stats().Drops) {
        if (n) drops += base::Sprintf(" %s=%d", name, n);
      }
      if (!drops.empty()) serveSay("drops:%s", drops);
      std::fflush(stdout);
    }
  }
  serving.join();
  if (err) {
    serveSay("serve failed: %v", err);
    return 1;
  }
  serveSay("stopped");
  return 0;
}

}  // namespace kestrune::lumarit
