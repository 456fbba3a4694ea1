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

  // The physical IPv4 default route with the lowest metric, leaving out the adapter with
  // index tunIndex and on-link default routes, as "<next hop> <interface index>"; empty
  // output when there is none.
  virtual base::Result<std::string> defaultRouteText(int tunIndex) = 0;

  virtual base::Error pinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop,
                                   int ifIndex) = 0;
  virtual base::Error unpinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop) = 0;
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
struct winHostRoute {
  base::IPAddr dst;
  base::IPAddr nextHop;
  int ifIndex = 0;
};

// The adapter's addresses, DNS servers and routes. The caller fills the public fields,
// Apply configures the system and records what it installed, Revert removes the routes
// again. Apply and Revert run on one task; Revert may follow a failed Apply, and a second
// Revert does nothing. Addresses, metric and DNS belong to the adapter and go with it.
class ClientRouter {
 public:
  ClientRouter();
  explicit ClientRouter(std::shared_ptr<RouterOps> ops);

  std::string TUNName;
  base::IPAddr IP;       // empty for none
  base::IPAddr Netmask;  // 4 octets or IPv4-mapped; IP is only set when both are present
  base::IPAddr IP6;      // empty for none
  int Prefix6 = 0;       // 0 means 64
  base::IPAddr Server;   // pinned to the physical network; empty for none
  std::vector<base::IPAddr> DNS;
  bool NoDNS = false;
  bool DefaultRoute = false;           // all IPv4 traffic into the tunnel
  std::vector<base::Prefix> Routes;    // invalid entries are skipped
  std::vector<base::Prefix> Exclude;   // invalid entries are skipped

  base::Error Apply();
  base::Error Revert();

  // How long Apply waits for the adapter to appear, and how often it looks.
  std::chrono::milliseconds interfaceTimeout{10000};
  std::chrono::milliseconds interfacePoll{250};

 private:
  base::Result<int> waitForInterface(const std::string& name);
  base::Result<std::pair<base::IPAddr, int>> physicalDefaultRoute(int tunIndex);
  base::Error addTunnelRoute(const std::string& prefix);
  base::Error pinServerRoute();
  base::Error applyDNS();
  bool isConnectedNet(const base::Prefix& net) const;
  Link link() const { return Link{TUNName, ifIndex}; }

  std::shared_ptr<RouterOps> ops;

  int ifIndex = 0;
  std::optional<winHostRoute> pinned;
  std::vector<base::Prefix> excluded;
  std::vector<std::string> installed;
  bool dnsSet = false;
};

// The dotted form of an IPv4 mask; an IPv4-mapped 16-octet mask is shown as its 4-octet
// form.
std::string maskString(const base::IPAddr& mask);

// The number of leading one bits of an IPv4 mask, or 0 when the ones are not one run.
int maskOnes(const base::IPAddr& mask);

// The next hop and interface index in "<next hop> <interface index>"; the texts
// "unexpected default route %q" or "no physical default route found" otherwise.
base::Result<std::pair<base::IPAddr, int>> parseDefaultRoute(std::string_view out);

}  // namespace kestrune::dataplane
