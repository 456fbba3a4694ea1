// Makes the system use the tunnel adapter: its addresses, DNS servers and routes. The
// decision logic here (order, what is recorded for undoing, which failures are ignored,
// the error texts) is the same on every platform; the changes themselves are made by a
// RouterOps implementation: iproute2 and systemd-resolved (or the resolver file) on
// Linux, the Windows network tools on Windows, a recording fake in tests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace kestrune::dataplane {

// One adapter as the operations see it: the name and the interface index.
struct Link {
  std::string name;
  int index = 0;
};

// The way the system reaches a host at the moment.
struct hostRoute {
  base::IPAddr nextHop;  // invalid when there is none: a point-to-point link, or the host's own network
  int ifIndex = 0;
  bool onLink = false;   // the host is on a network of one of the interface's own addresses
};

// A network of one of the host's own addresses, on some adapter.
struct connectedNet {
  base::Prefix net;
  int ifIndex = 0;
};

// The system changes the router makes. Every method is one step of its command table and
// returns that step's error unchanged; the router adds the context.
class RouterOps {
 public:
  virtual ~RouterOps() = default;

  // The interface index of the named adapter, or an error while it does not exist.
  virtual base::Result<int> interfaceIndex(const std::string& name) = 0;

  virtual base::Error setIPv4Address(const Link& tun, const base::IPAddr& ip,
                                     const base::IPAddr& mask) = 0;
  virtual base::Error addIPv6Address(const Link& tun, const base::IPAddr& ip, int prefix) = 0;
  // The first DNS server replaces any the adapter had. defaultRoute says that all traffic
  // goes through the tunnel, so its server should answer every name.
  virtual base::Error setDNSServer(const Link& tun, const base::IPAddr& server,
                                   bool defaultRoute) = 0;
  // A further server at position index (2, 3, …).
  virtual base::Error addDNSServer(const Link& tun, const base::IPAddr& server, int index) = 0;
  virtual base::Error setInterfaceMetric(const Link& tun) = 0;

  // On-link routes through the adapter, metric 1, not persistent.
  virtual base::Error addTunnelRoute(const Link& tun, const std::string& prefix) = 0;
  virtual base::Error deleteTunnelRoute(const Link& tun, const std::string& prefix) = 0;

  // The route the system takes to dst (IPv4 or IPv6) now, as a route lookup for the
  // address reports it.
  virtual base::Result<hostRoute> routeTo(const base::IPAddr& dst) = 0;

  // The networks of the host's addresses on every adapter (loopback and link-local ones
  // may be left out). The default knows none.
  virtual base::Result<std::vector<connectedNet>> connectedNetworks() { return std::vector<connectedNet>{}; }

  // A host route to dst through nextHop, or straight through the interface when nextHop
  // is invalid; metric 1, not persistent.
  virtual base::Error pinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop,
                                   int ifIndex) = 0;
  virtual base::Error unpinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop,
                                     int ifIndex) = 0;
  virtual base::Error addExclusion(const base::Prefix& net, const base::IPAddr& nextHop,
                                   int ifIndex) = 0;
  virtual base::Error deleteExclusion(const base::Prefix& net, const base::IPAddr& nextHop,
                                      int ifIndex) = 0;

  // The clock of the wait for the adapter; tests replace it.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  virtual void sleep(std::chrono::milliseconds d);
};

// The operations of the platform this build is for.
std::shared_ptr<RouterOps> NewPlatformRouterOps();

// The server host route that was pinned; exclusions reuse its next hop and interface.
// nextHop is invalid for a route straight through the interface.
struct winHostRoute {
  base::IPAddr dst;
  base::IPAddr nextHop;
  int ifIndex = 0;
};

// The adapter's addresses, DNS servers and routes. The caller fills the public fields,
// Apply configures the system and records what it installed, Revert removes the routes
// again. Apply and Revert run on one task; Revert may follow a failed Apply, and a second
// Revert does nothing. Addresses, metric and DNS belong to the adapter and go with it.
//
// What the gateway hands out is checked before it is used: a netmask wider than /8 (an
// IPv6 prefix wider than /48) would take traffic the user never meant for the tunnel and
// is refused; an inner network that overlaps a network the host is on is reported in
// Overlaps and Notes, and the host's own next hop and the server keep host routes on
// their physical path; a DNS server outside the tunnel's networks is reached through the
// tunnel by a host route when Selectors hold it, else it is left out (noted), so that no
// query leaves in clear text on the local network.
class ClientRouter {
 public:
  ClientRouter();
  explicit ClientRouter(std::shared_ptr<RouterOps> ops);

  std::string TUNName;
  base::IPAddr IP;       // empty for none
  base::IPAddr Netmask;  // 4 octets or IPv4-mapped; IP is only set when both are present
  base::IPAddr IP6;      // empty for none
  int Prefix6 = 0;       // 0 means 64
  // Kept on the path the system uses for it now (IPv4 or IPv6); not pinned when it is on
  // a directly connected network. Empty for none.
  base::IPAddr Server;
  // The IPv4 servers are installed; IPv6 ones only when there is no IPv4 server.
  std::vector<base::IPAddr> DNS;
  bool NoDNS = false;
  bool DefaultRoute = false;           // all IPv4 traffic into the tunnel
  std::vector<base::Prefix> Routes;    // invalid entries are skipped
  std::vector<base::Prefix> Exclude;   // invalid entries are skipped
  // What the gateway's traffic selectors let into the tunnel; empty: nothing beyond the
  // tunnel's own networks.
  std::vector<base::Prefix> Selectors;

  // Filled by Apply: what the user should know (one line each, for the log), and the
  // host's networks that the tunnel's network overlaps.
  std::vector<std::string> Notes;
  std::vector<base::Prefix> Overlaps;

  base::Error Apply();
  base::Error Revert();

  // How long Apply waits for the adapter to appear, and how often it looks.
  std::chrono::milliseconds interfaceTimeout{10000};
  std::chrono::milliseconds interfacePoll{250};

 private:
  base::Result<int> waitForInterface(const std::string& name);
  base::Error checkGiven() const;
  std::vector<base::Prefix> innerNets() const;
  bool routedThroughTunnel(const base::IPAddr& a) const;
  base::Error findPaths();
  base::Error addTunnelRoute(const std::string& prefix);
  base::Error pinServerRoute();
  base::Error pinLocalHops();
  base::Error applyDNS();
  bool isConnectedNet(const base::Prefix& net) const;
  Link link() const { return Link{TUNName, ifIndex}; }

  std::shared_ptr<RouterOps> ops;

  int ifIndex = 0;
  std::optional<hostRoute> serverPath;          // looked up before the tunnel had addresses
  std::vector<winHostRoute> localHops;          // next hops inside the inner network, to pin
  std::optional<winHostRoute> pinned;
  std::vector<winHostRoute> hopsPinned;
  std::vector<base::Prefix> excluded;
  std::vector<std::string> installed;
  bool dnsSet = false;
};

// The dotted form of an IPv4 mask; an IPv4-mapped 16-octet mask is shown as its 4-octet
// form.
std::string maskString(const base::IPAddr& mask);

// The number of leading one bits of an IPv4 mask, or 0 when the ones are not one run.
int maskOnes(const base::IPAddr& mask);

// The narrowest masks the gateway may hand out: anything wider captures traffic the user
// never meant for the tunnel.
inline constexpr int kWidestInnerBits4 = 8;
inline constexpr int kWidestInnerBits6 = 48;

}  // namespace kestrune::dataplane
