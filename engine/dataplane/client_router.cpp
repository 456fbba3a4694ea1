// Apply, in order:
//  1. wait for the adapter and take its interface index
//  2. IPv4 address (only with a netmask), 3. IPv6 address
//  4. DNS servers, 5. the server's host route pinned along the path it takes now
//  6. the two /1 routes of a default route, 7. extra routes, 8. exclusions via the pin
// Everything installed in 5-8 is recorded as it succeeds, so a Revert after a failure
// half-way removes exactly that.
#include "engine/dataplane/client_router.h"

#include <array>
#include <optional>
#include <thread>

#include "base/run_cmd.h"

namespace kestrune::dataplane {

void RouterOps::sleep(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

ClientRouter::ClientRouter() : ClientRouter(NewPlatformRouterOps()) {}
ClientRouter::ClientRouter(std::shared_ptr<RouterOps> o) : ops(std::move(o)) {}

namespace {

// The IPv4 form of an address that has one (4 octets or IPv4-mapped).
std::optional<base::IPAddr> v4Form(const base::IPAddr& a) {
  if (a.Is4()) return a;
  if (a.Is4In6()) return a.Unmap();
  return std::nullopt;
}

}  // namespace

std::string maskString(const base::IPAddr& mask) {
  if (std::optional<base::IPAddr> m = v4Form(mask)) return m->String();
  return mask.String();
}

int maskOnes(const base::IPAddr& mask) {
  std::optional<base::IPAddr> m = v4Form(mask);
  if (!m) return 0;
  std::array<uint8_t, 4> b = m->As4();
  uint32_t v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  int ones = 0;
  while (ones < 32 && (v & (0x80000000u >> ones))) ones++;
  uint32_t run = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return v == run ? ones : 0;
}

base::Error ClientRouter::Apply() {
  base::Result<int> idx = waitForInterface(TUNName);
  if (!idx) return idx.error();
  ifIndex = *idx;

  if (IP.valid() && Netmask.valid()) {
    if (base::Error err = ops->setIPv4Address(link(), IP, Netmask)) {
      return base::Errorf("set IPv4 address: {}", base::wrap(err));
    }
  }
  if (IP6.valid()) {
    int prefix = Prefix6 == 0 ? 64 : Prefix6;
    if (base::Error err = ops->addIPv6Address(link(), IP6, prefix)) {
      return base::Errorf("set IPv6 address: {}", base::wrap(err));
    }
  }
  if (!NoDNS && !DNS.empty()) {
    if (base::Error err = applyDNS()) return err;
  }
  if (Server.valid()) {
    if (base::Error err = pinServerRoute()) {
      return base::Errorf("pin route to server {}: {}", Server, base::wrap(err));
    }
  }
  if (DefaultRoute) {
    if (base::Error err = addTunnelRoute("0.0.0.0/1")) return err;
    if (base::Error err = addTunnelRoute("128.0.0.0/1")) return err;
    // Preferring the adapter matters only for its DNS servers; a failure leaves the
    // routes working.
    if (dnsSet) (void)ops->setInterfaceMetric(link());
  }
  for (const base::Prefix& net : Routes) {
    if (!net.valid() || isConnectedNet(net)) continue;
    if (base::Error err = addTunnelRoute(net.String())) return err;
  }
  for (const base::Prefix& net : Exclude) {
    if (!net.valid()) continue;
    if (!pinned) break;
    if (base::Error err = ops->addExclusion(net, pinned->nextHop, pinned->ifIndex)) {
      return base::Errorf("exclude {}: {}", net, base::wrap(err));
    }
    excluded.push_back(net);
  }
  return {};
}

base::Error ClientRouter::Revert() {
  std::vector<std::string> errs;
  for (const std::string& prefix : installed) {
    if (base::Error err = ops->deleteTunnelRoute(link(), prefix)) errs.push_back(err.message());
  }
  installed.clear();
  for (const base::Prefix& net : excluded) {
    // A leftover exclusion only keeps a network on the physical path it already had.
    (void)ops->deleteExclusion(net, pinned ? pinned->nextHop : base::IPAddr(),
                               pinned ? pinned->ifIndex : 0);
  }
  excluded.clear();
  if (pinned) {
    if (base::Error err = ops->unpinHostRoute(pinned->dst, pinned->nextHop, pinned->ifIndex)) {
      errs.push_back(err.message());
    }
    pinned.reset();
  }
  if (errs.empty()) return {};
  std::string joined;
  for (const std::string& e : errs) joined += (joined.empty() ? "" : "; ") + e;
  return base::Errorf("revert routes: {}", joined);
}

base::Result<int> ClientRouter::waitForInterface(const std::string& name) {
  auto start = ops->now();
  for (;;) {
    if (base::Result<int> idx = ops->interfaceIndex(name)) return *idx;
    if (ops->now() - start >= interfaceTimeout) {
      return base::Fail(base::Errorf("adapter {:?} did not appear", name));
    }
    ops->sleep(interfacePoll);
  }
}

base::Error ClientRouter::addTunnelRoute(const std::string& prefix) {
  if (base::Error err = ops->addTunnelRoute(link(), prefix)) {
    return base::Errorf("route {}: {}", prefix, base::wrap(err));
  }
  installed.push_back(prefix);
  return {};
}

// The server keeps the path the system takes to it now, whatever the uplink: through a
// gateway, straight through a point-to-point link, over IPv4 or IPv6. A server on a
// directly connected network needs no pin: its connected route is more specific than
// anything the tunnel adds.
base::Error ClientRouter::pinServerRoute() {
  base::IPAddr server = Server.Is4In6() ? Server.Unmap() : Server;
  base::Result<hostRoute> path = ops->routeTo(server);
  if (!path) return base::Errorf("find route: {}", base::wrap(path.error()));
  if (path->ifIndex == ifIndex) {
    return base::Error::New("the system routes it through the tunnel adapter");
  }
  if (path->onLink) return {};
  if (base::Error err = ops->pinHostRoute(server, path->nextHop, path->ifIndex)) return err;
  pinned = winHostRoute{server, path->nextHop, path->ifIndex};
  return {};
}

base::Error ClientRouter::applyDNS() {
  // IPv4 servers when there are any, else the IPv6 ones, each once in the given order.
  std::vector<base::IPAddr> servers;
  auto keep = [&](const base::IPAddr& a) {
    for (const base::IPAddr& k : servers) {
      if (k == a) return;
    }
    servers.push_back(a);
  };
  for (const base::IPAddr& s : DNS) {
    if (std::optional<base::IPAddr> v4 = v4Form(s)) keep(*v4);
  }
  if (servers.empty()) {
    for (const base::IPAddr& s : DNS) {
      if (s.Is6()) keep(s);
    }
  }
  if (servers.empty()) return base::Error::New("no DNS server to install");
  if (base::Error err = ops->setDNSServer(link(), servers[0], DefaultRoute)) {
    return base::Errorf("set DNS: {}", base::wrap(err));
  }
  dnsSet = true;
  // The first server is the one that matters; the others are spares.
  for (size_t i = 1; i < servers.size(); i++) {
    (void)ops->addDNSServer(link(), servers[i], static_cast<int>(i) + 1);
  }
  return {};
}

bool ClientRouter::isConnectedNet(const base::Prefix& net) const {
  if (!IP.valid() || !Netmask.valid()) return false;
  std::optional<base::IPAddr> ip = v4Form(IP);
  std::optional<base::IPAddr> mask = v4Form(Netmask);
  if (!ip || !mask || !net.Addr().Is4()) return false;
  std::array<uint8_t, 4> a = ip->As4(), m = mask->As4();
  for (int i = 0; i < 4; i++) a[i] &= m[i];
  return net.Addr() == base::IPAddr::From4(a) && net.Bits() == maskOnes(Netmask);
}

}  // namespace kestrune::dataplane
