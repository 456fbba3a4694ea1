// Apply, in order:
//  0. refuse a netmask or IPv6 prefix wider than the widest allowed
//  1. wait for the adapter and take its interface index; look up the server's path and,
//     when the inner network overlaps one of the host's, the host's next hops, while the
//     tunnel has no address to claim them
//  2. IPv4 address (only with a netmask), 3. IPv6 address
//  4. DNS servers (a host route into the tunnel for one the selectors allow outside the
//     tunnel's networks), 5. the server's host route pinned along the path it took, and
//     the host's next hops inside the inner network
//  6. the two /1 routes of a default route, 7. extra routes, 8. exclusions via the pin
// Everything installed in 4-8 is recorded as it succeeds, so a Revert after a failure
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
  if (base::Error err = checkGiven()) return err;
  base::Result<int> idx = waitForInterface(TUNName);
  if (!idx) return idx.error();
  ifIndex = *idx;
  if (base::Error err = findPaths()) return err;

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
  if (base::Error err = pinLocalHops()) return err;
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
  for (const winHostRoute& h : hopsPinned) {
    if (base::Error err = ops->unpinHostRoute(h.dst, h.nextHop, h.ifIndex)) errs.push_back(err.message());
  }
  hopsPinned.clear();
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

base::Error ClientRouter::checkGiven() const {
  if (IP.valid() && Netmask.valid()) {
    int ones = maskOnes(Netmask);
    if (ones == 0 && maskString(Netmask) != "0.0.0.0") {
      return base::Errorf("the gateway's netmask {} is not a prefix mask", maskString(Netmask));
    }
    if (ones < kWidestInnerBits4) {
      return base::Errorf("the gateway's netmask {} (/{}) is wider than /{}: refused", maskString(Netmask), ones,
                          kWidestInnerBits4);
    }
  }
  if (IP6.valid() && Prefix6 != 0 && (Prefix6 < kWidestInnerBits6 || Prefix6 > 128)) {
    return base::Errorf("the gateway's IPv6 prefix /{} is {} than /{}: refused", Prefix6,
                        Prefix6 > 128 ? "longer" : "wider", Prefix6 > 128 ? 128 : kWidestInnerBits6);
  }
  return {};
}

std::vector<base::Prefix> ClientRouter::innerNets() const {
  std::vector<base::Prefix> nets;
  if (IP.valid() && Netmask.valid()) {
    if (std::optional<base::IPAddr> ip = v4Form(IP); ip && maskOnes(Netmask) > 0) {
      if (auto p = base::Prefix::Make(*ip, maskOnes(Netmask))) nets.push_back(p->Masked());
    }
  }
  if (IP6.valid() && IP6.Is6() && !IP6.Is4In6()) {
    if (auto p = base::Prefix::Make(IP6, Prefix6 == 0 ? 64 : Prefix6)) nets.push_back(p->Masked());
  }
  return nets;
}

// Whether packets to a go into the tunnel once Apply is done.
bool ClientRouter::routedThroughTunnel(const base::IPAddr& a) const {
  base::IPAddr plain = a.Is4In6() ? a.Unmap() : a;
  if (DefaultRoute && plain.Is4()) return true;
  for (const base::Prefix& n : innerNets()) {
    if (n.Contains(plain)) return true;
  }
  for (const base::Prefix& n : Routes) {
    if (n.valid() && n.Contains(plain)) return true;
  }
  return false;
}

namespace {

bool overlap(const base::Prefix& a, const base::Prefix& b) {
  if (a.Addr().Is4() != b.Addr().Is4()) return false;
  return a.Contains(b.Addr()) || b.Contains(a.Addr());
}

// Addresses no host has: a route lookup for them answers with the default route.
const base::IPAddr kDefaultProbe4 = *base::IPAddr::Parse("192.0.2.1");
const base::IPAddr kDefaultProbe6 = *base::IPAddr::Parse("2001:db8::1");

}  // namespace

// Paths are looked up before the tunnel has addresses: afterwards an inner network that
// covers the server or the host's next hop would claim them.
base::Error ClientRouter::findPaths() {
  if (Server.valid()) {
    base::IPAddr server = Server.Is4In6() ? Server.Unmap() : Server;
    base::Result<hostRoute> path = ops->routeTo(server);
    if (!path) return base::Errorf("pin route to server {}: find route: {}", Server, base::wrap(path.error()));
    serverPath = *path;
  }
  std::vector<base::Prefix> inner = innerNets();
  base::Result<std::vector<connectedNet>> local = ops->connectedNetworks();
  if (!local) {
    Notes.push_back(fmt::format("cannot list the host's networks: {}", local.error().message()));
    return {};
  }
  bool overlaps4 = false, overlaps6 = false;
  for (const base::Prefix& in : inner) {
    for (const connectedNet& c : *local) {
      if (c.ifIndex == ifIndex || !c.net.valid() || !overlap(in, c.net.Masked())) continue;
      Overlaps.push_back(c.net.Masked());
      Notes.push_back(fmt::format("the tunnel's network {} overlaps the local network {}: hosts there may be "
                                  "reached through the tunnel or not at all",
                                  in, c.net.Masked()));
      (in.Addr().Is4() ? overlaps4 : overlaps6) = true;
    }
  }
  // The host's own next hops must stay on their link whatever the inner network covers.
  auto keepHop = [&](const hostRoute& r) {
    if (!r.nextHop.valid() || r.ifIndex == ifIndex) return;
    bool inside = false;
    for (const base::Prefix& in : inner) inside = inside || in.Contains(r.nextHop);
    if (!inside) return;
    for (const winHostRoute& h : localHops) {
      if (h.dst == r.nextHop) return;
    }
    localHops.push_back(winHostRoute{r.nextHop, base::IPAddr(), r.ifIndex});
  };
  if (serverPath) keepHop(*serverPath);
  for (const auto& [probe, wanted] : {std::pair{kDefaultProbe4, overlaps4}, std::pair{kDefaultProbe6, overlaps6}}) {
    if (!wanted) continue;
    // No default route is no next hop to keep.
    if (base::Result<hostRoute> r = ops->routeTo(probe)) keepHop(*r);
  }
  return {};
}

// The server keeps the path the system took to it before the tunnel, whatever the uplink:
// through a gateway, straight through a point-to-point link, over IPv4 or IPv6. A server
// on a directly connected network needs no pin unless the tunnel's own network covers it.
base::Error ClientRouter::pinServerRoute() {
  base::IPAddr server = Server.Is4In6() ? Server.Unmap() : Server;
  if (!serverPath) return base::Error::New("find route: not looked up");
  const hostRoute& path = *serverPath;
  if (path.ifIndex == ifIndex) {
    return base::Error::New("the system routes it through the tunnel adapter");
  }
  bool covered = false;
  for (const base::Prefix& n : innerNets()) covered = covered || n.Contains(server);
  if (path.onLink && !covered) return {};
  if (base::Error err = ops->pinHostRoute(server, path.nextHop, path.ifIndex)) return err;
  pinned = winHostRoute{server, path.nextHop, path.ifIndex};
  return {};
}

base::Error ClientRouter::pinLocalHops() {
  for (const winHostRoute& h : localHops) {
    if (pinned && pinned->dst == h.dst) continue;
    if (base::Error err = ops->pinHostRoute(h.dst, h.nextHop, h.ifIndex)) {
      return base::Errorf("keep the local next hop {} off the tunnel: {}", h.dst, base::wrap(err));
    }
    hopsPinned.push_back(h);
  }
  return {};
}

base::Error ClientRouter::applyDNS() {
  // A server the tunnel does not carry would be asked in clear text on whatever network
  // the host is on: route it into the tunnel when the selectors let it in, else skip it.
  std::vector<base::IPAddr> v4, v6;
  std::vector<base::IPAddr> skipped;
  auto keep = [&](std::vector<base::IPAddr>& list, const base::IPAddr& a) {
    for (const base::IPAddr& k : list) {
      if (k == a) return;
    }
    if (!routedThroughTunnel(a)) {
      bool allowed = false;
      for (const base::Prefix& n : Selectors) allowed = allowed || (n.valid() && n.Contains(a));
      if (!allowed) {
        skipped.push_back(a);
        return;
      }
    }
    list.push_back(a);
  };
  bool any = false;
  for (const base::IPAddr& s : DNS) {
    if (std::optional<base::IPAddr> a = v4Form(s)) {
      keep(v4, *a);
      any = true;
    } else if (s.Is6()) {
      keep(v6, s);
      any = true;
    }
  }
  if (!any) return base::Error::New("no DNS server to install");
  for (const base::IPAddr& a : skipped) {
    Notes.push_back(fmt::format("DNS server {} is not reached through the tunnel; not installed", a));
  }
  // IPv4 servers when there are any, else the IPv6 ones, each once in the given order.
  std::vector<base::IPAddr> servers = v4.empty() ? v6 : v4;
  if (servers.empty()) return {};
  for (const base::IPAddr& a : servers) {
    if (routedThroughTunnel(a)) continue;
    std::string host = a.String() + (a.Is4() ? "/32" : "/128");
    if (base::Error err = addTunnelRoute(host)) return base::Errorf("set DNS: {}", base::wrap(err));
  }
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
