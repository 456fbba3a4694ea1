/*
 * Tests the router that all platforms share on top of an operations object that writes each change
 * as a line of text, so that whole sequences of steps can be compared. Apply waits for the
 * adapter, looks up the path to the server before any address changes, and then goes through
 * addresses, DNS, the server's pin, routes and exclusions. Revert takes back the routes that were
 * really installed and forgets them even when a removal fails. Tests inject errors by the start of
 * a line and often clear the calls between Apply and Revert. The clock is simulated, so waiting
 * costs no real time.
 */
#include "engine/dataplane/client_router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace kestrune::dataplane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// This and the helper below take valid literals only, since the parse result is dereferenced
// without a test.
base::IPAddr ip(std::string_view s) { return *base::IPAddr::Parse(s); }
base::Prefix net(std::string_view s) { return *base::Prefix::Parse(s); }

// Records every operation as one line; an operation whose line starts with a key of
// `fail` returns that error. The clock advances only when the router sleeps.
class recordingOps final : public RouterOps {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::string> fail;
  int appearsAfter = 0;       // failed lookups before the adapter shows up; -1: never
  int lookups = 0;
  // The answer to every route lookup in a test. Interface 7 has to differ from the adapter's index
  // 42, because a path through the adapter itself is refused.
  base::Result<hostRoute> route = hostRoute{ip("192.0.2.1"), 7, false};
  std::vector<connectedNet> connected;
  // Starts at zero, so its value after Apply is the time spent waiting.
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::milliseconds> sleeps;

  base::Result<int> interfaceIndex(const std::string& name) override {
    lookups++;
    // The counter has already gone up here: with appearsAfter at 3, lookups 1 to 3 fail and the
    // fourth returns 42. A negative value fails for good.
    if (appearsAfter < 0 || lookups <= appearsAfter) {
      return base::Fail(base::Errorf("no interface {}", name));
    }
    return 42;
  }
  base::Error setIPv4Address(const Link& t, const base::IPAddr& a, const base::IPAddr& m) override {
    // This line prints the adapter's index, which shows that the number found by interfaceIndex
    // reaches the operations. maskString gives an IPv4-mapped mask the same text as a plain one.
    return rec(fmt::format("ipv4 {}#{} {} {}", t.name, t.index, a, maskString(m)));
  }
  base::Error addIPv6Address(const Link& t, const base::IPAddr& a, int prefix) override {
    return rec(fmt::format("ipv6 {} {}/{}", t.name, a, prefix));
  }
  base::Error setDNSServer(const Link& t, const base::IPAddr& s, bool defaultRoute) override {
    return rec(fmt::format("dns-set {} {}{}", t.name, s, defaultRoute ? " default" : ""));
  }
  base::Error addDNSServer(const Link& t, const base::IPAddr& s, int index) override {
    return rec(fmt::format("dns-add {} {} index={}", t.name, s, index));
  }
  base::Error setInterfaceMetric(const Link& t) override { return rec("metric " + t.name); }
  base::Error addTunnelRoute(const Link& t, const std::string& p) override {
    return rec(fmt::format("route-add {} {}", p, t.name));
  }
  base::Error deleteTunnelRoute(const Link& t, const std::string& p) override {
    return rec(fmt::format("route-del {} {}", p, t.name));
  }
  base::Result<hostRoute> routeTo(const base::IPAddr& dst) override {
    // Written to calls directly and not through rec, so the fail table has no effect on lookups; a
    // failing lookup is set up by putting an error into route.
    calls.push_back(fmt::format("route-get {}", dst));
    return route;
  }
  // Leaves no line in calls, so the expected sequences do not show when or how often the router
  // asks for the local networks.
  base::Result<std::vector<connectedNet>> connectedNetworks() override { return connected; }
  base::Error pinHostRoute(const base::IPAddr& d, const base::IPAddr& h, int idx) override {
    return rec(fmt::format("pin {}{} if {}", d, via(h), idx));
  }
  base::Error unpinHostRoute(const base::IPAddr& d, const base::IPAddr& h, int idx) override {
    // With a next hop the index is left out of the line, so tests that expect this form do not
    // check which index was passed. Without one, the interface is all that identifies the route.
    return rec(h.valid() ? fmt::format("unpin {}{}", d, via(h)) : fmt::format("unpin {} if {}", d, idx));
  }
  base::Error addExclusion(const base::Prefix& n, const base::IPAddr& h, int idx) override {
    return rec(fmt::format("exclude-add {}{} if {}", n, via(h), idx));
  }
  base::Error deleteExclusion(const base::Prefix& n, const base::IPAddr& h, int idx) override {
    return rec(fmt::format("exclude-del {}{} if {}", n, via(h), idx));
  }
  std::chrono::steady_clock::time_point now() override { return clock; }
  void sleep(std::chrono::milliseconds d) override {
    sleeps.push_back(d);
    // Without this step the router's deadline would never come closer, and waiting for an adapter
    // that never appears would not end.
    clock += d;
  }

 private:
  static std::string via(const base::IPAddr& h) { return h.valid() ? " via " + h.String() : ""; }
  base::Error rec(std::string line) {
    // The line is recorded before the failure is decided, so a failed operation still shows up in
    // calls.
    calls.push_back(line);
    for (const auto& [prefix, text] : fail) {
      if (line.rfind(prefix, 0) == 0) return base::Error::New(text);
    }
    return {};
  }
};

// ops stands before r because members are built in this order and r is made from it. Both share
// the object, so a test can change its answers after the router exists.
struct routerFixture {
  std::shared_ptr<recordingOps> ops = std::make_shared<recordingOps>();
  ClientRouter r{ops};
  routerFixture() { r.TUNName = "Kestrune"; }
};

// What the desktop client fills in.
TEST(ClientRouter, DesktopRecordAppliesInOrder) {
  routerFixture f;
  f.r.IP = ip("10.20.30.201");
  f.r.Netmask = ip("255.255.255.0");
  f.r.IP6 = ip("2001:db8:1::5");
  f.r.Prefix6 = 0;
  f.r.Server = ip("198.51.100.7");
  f.r.DNS = {ip("10.20.30.1"), ip("10.20.30.2")};
  ASSERT_FALSE(f.r.Apply());
  EXPECT_THAT(f.ops->calls,
              ElementsAre("route-get 198.51.100.7",  // before the inner network could claim it
                          "ipv4 Kestrune#42 10.20.30.201 255.255.255.0",
                          "ipv6 Kestrune 2001:db8:1::5/64",  // prefix 0 means /64
                          "dns-set Kestrune 10.20.30.1", "dns-add Kestrune 10.20.30.2 index=2",
                          "pin 198.51.100.7 via 192.0.2.1 if 7"));
  f.ops->calls.clear();
  ASSERT_FALSE(f.r.Revert());
  // Only the pin is taken back. Addresses and DNS servers get no call on this interface, and
  // without a default route or further prefixes there are no tunnel routes to remove.
  EXPECT_THAT(f.ops->calls, ElementsAre("unpin 198.51.100.7 via 192.0.2.1"));
}

TEST(ClientRouter, FullRecordAppliesEveryStepAndRevertsTheRoutes) {
  routerFixture f;
  f.r.IP = ip("10.20.30.201");
  f.r.Netmask = ip("::ffff:255.255.255.0");  // IPv4-mapped form
  f.r.IP6 = ip("2001:db8:1::5");
  f.r.Prefix6 = 120;
  f.r.Server = ip("198.51.100.7");
  f.r.DNS = {ip("10.20.30.1")};
  f.r.DefaultRoute = true;
  // The empty prefix in this list and the one in Exclude have to be passed over without a call or
  // an error.
  f.r.Routes = {net("10.20.30.0/24"), base::Prefix(), net("172.16.0.0/12"), net("10.20.30.0/25")};
  f.r.Exclude = {net("203.0.113.0/24"), base::Prefix(), net("192.168.50.0/24")};
  ASSERT_FALSE(f.r.Apply());
  EXPECT_THAT(f.ops->calls,
              ElementsAre("route-get 198.51.100.7", "ipv4 Kestrune#42 10.20.30.201 255.255.255.0",
                          "ipv6 Kestrune 2001:db8:1::5/120", "dns-set Kestrune 10.20.30.1 default",
                          "pin 198.51.100.7 via 192.0.2.1 if 7",
                          "route-add 0.0.0.0/1 Kestrune", "route-add 128.0.0.0/1 Kestrune",
                          "metric Kestrune",
                          // the connected /24 is skipped, a /25 inside it is not
                          "route-add 172.16.0.0/12 Kestrune", "route-add 10.20.30.0/25 Kestrune",
                          "exclude-add 203.0.113.0/24 via 192.0.2.1 if 7",
                          "exclude-add 192.168.50.0/24 via 192.0.2.1 if 7"));
  f.ops->calls.clear();
  ASSERT_FALSE(f.r.Revert());
  // The pin goes last, so the server keeps its own path for as long as a tunnel route may still be
  // in place. The address, DNS and metric steps have no counterpart here.
  EXPECT_THAT(f.ops->calls,
              ElementsAre("route-del 0.0.0.0/1 Kestrune", "route-del 128.0.0.0/1 Kestrune",
                          "route-del 172.16.0.0/12 Kestrune", "route-del 10.20.30.0/25 Kestrune",
                          "exclude-del 203.0.113.0/24 via 192.0.2.1 if 7",
                          "exclude-del 192.168.50.0/24 via 192.0.2.1 if 7",
                          "unpin 198.51.100.7 via 192.0.2.1"));
}

// An address without a mask says nothing about its network, so the address step is left out
// without an error.
TEST(ClientRouter, IPWithoutNetmaskSetsNoIPv4Address) {
  routerFixture f;
  f.r.IP = ip("10.20.30.201");
  f.r.Routes = {net("10.20.30.0/24")};  // not "connected" without a mask either
  ASSERT_FALSE(f.r.Apply());
  EXPECT_THAT(f.ops->calls, ElementsAre("route-add 10.20.30.0/24 Kestrune"));
}

TEST(ClientRouter, DNSKeepsDistinctIPv4ServersInOrder) {
  struct Case {
    const char* name;
    std::vector<base::IPAddr> dns;
    std::vector<std::string> calls;
    const char* err;
  };
  const Case kCases[] = {
      {"one IPv6 and two identical IPv4",
       {ip("2001:db8::53"), ip("10.0.0.53"), ip("10.0.0.53")},
       {"dns-set Kestrune 10.0.0.53"},
       ""},
      {"IPv4-mapped duplicate of an IPv4 server",
       {ip("10.0.0.53"), ip("::ffff:10.0.0.53"), ip("10.0.0.54")},
       {"dns-set Kestrune 10.0.0.53", "dns-add Kestrune 10.0.0.54 index=2"},
       ""},
      // An IPv6-only resolver set is installed rather than refused.
      {"only IPv6",
       {ip("2001:db8::53"), ip("2001:db8::54"), ip("2001:db8::53")},
       {"dns-set Kestrune 2001:db8::53", "dns-add Kestrune 2001:db8::54 index=2"},
       ""},
      {"IPv4 preferred over IPv6", {ip("2001:db8::53"), ip("10.0.0.53")}, {"dns-set Kestrune 10.0.0.53"}, ""},
      {"nothing usable", {base::IPAddr()}, {}, "no DNS server to install"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    routerFixture f;
    // Inner networks that hold every server: none needs a route of its own.
    f.r.IP = ip("10.0.0.2");
    f.r.Netmask = ip("255.255.255.0");
    f.r.IP6 = ip("2001:db8::2");
    f.r.DNS = c.dns;
    base::Error err = f.r.Apply();
    EXPECT_EQ(err ? err.message() : "", c.err);
    std::vector<std::string> dns;
    for (const std::string& call : f.ops->calls) {
      // The address steps run as well and are of no interest here, so only the lines that begin
      // with "dns-" are compared.
      if (call.rfind("dns-", 0) == 0) dns.push_back(call);
    }
    EXPECT_EQ(dns, c.calls);
  }
}

// What the gateway hands out may not take the host's traffic: a mask or prefix wider than
// the widest allowed is refused before anything is changed.
TEST(ClientRouter, RefusesTooWideANetwork) {
  struct Case {
    const char* mask;
    int prefix6;
    const char* err;  // empty: applied
  };
  const Case kCases[] = {
      {"128.0.0.0", 64, "the gateway's netmask 128.0.0.0 (/1) is wider than /8: refused"},
      {"0.0.0.0", 64, "the gateway's netmask 0.0.0.0 (/0) is wider than /8: refused"},
      {"254.0.0.0", 64, "the gateway's netmask 254.0.0.0 (/7) is wider than /8: refused"},
      {"255.0.255.0", 64, "the gateway's netmask 255.0.255.0 is not a prefix mask"},
      {"255.0.0.0", 64, ""},
      {"255.255.255.0", 47, "the gateway's IPv6 prefix /47 is wider than /48: refused"},
      {"255.255.255.0", 129, "the gateway's IPv6 prefix /129 is longer than /128: refused"},
      {"255.255.255.0", 48, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.mask) + " /" + std::to_string(c.prefix6));
    routerFixture f;
    f.r.IP = ip("10.20.30.201");
    f.r.Netmask = ip(c.mask);
    f.r.IP6 = ip("fd00:1::5");
    f.r.Prefix6 = c.prefix6;
    base::Error err = f.r.Apply();
    EXPECT_EQ(err ? err.message() : "", c.err);
    // A text that is not empty means a refusal, and then no call at all may have been made, not
    // even the route lookup or the IPv4 address when only the IPv6 prefix is at fault.
    if (*c.err) {
      EXPECT_THAT(f.ops->calls, IsEmpty());
    }
  }
}

// The hotel network is the home network: the host's next hop and the server stay on their
// link, and the user is told.
TEST(ClientRouter, InnerNetworkOverlapsALocalOne) {
  struct Case {
    const char* name;
    const char* server;
    hostRoute path;
    std::vector<std::string> apply, revert;
  };
  const Case kCases[] = {
      {"server beyond the local next hop", "198.51.100.7", hostRoute{ip("192.168.1.1"), 3, false},
       {"route-get 198.51.100.7", "route-get 192.0.2.1", "ipv4 Kestrune#42 192.168.1.200 255.255.255.0",
        "pin 198.51.100.7 via 192.168.1.1 if 3", "pin 192.168.1.1 if 3"},
       {"unpin 192.168.1.1 if 3", "unpin 198.51.100.7 via 192.168.1.1"}},
      {"server on the local network", "192.168.1.9", hostRoute{base::IPAddr(), 3, true},
       {"route-get 192.168.1.9", "route-get 192.0.2.1", "ipv4 Kestrune#42 192.168.1.200 255.255.255.0",
        "pin 192.168.1.9 if 3"},
       {"unpin 192.168.1.9 if 3"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    routerFixture f;
    f.ops->route = c.path;
    f.ops->connected = {{net("192.168.1.0/24"), 3}, {net("10.1.0.0/16"), 5}, {net("192.168.1.0/24"), 42}};
    f.r.IP = ip("192.168.1.200");
    f.r.Netmask = ip("255.255.255.0");
    f.r.Server = ip(c.server);
    ASSERT_FALSE(f.r.Apply());
    EXPECT_EQ(f.ops->calls, c.apply);
    // The tunnel's own adapter is not a local network.
    EXPECT_THAT(f.r.Overlaps, ElementsAre(net("192.168.1.0/24")));
    // Has to stop the test when it fails, because the next check reads the first note.
    ASSERT_EQ(f.r.Notes.size(), 1u);
    EXPECT_EQ(f.r.Notes[0],
              "the tunnel's network 192.168.1.0/24 overlaps the local network 192.168.1.0/24: hosts there may be "
              "reached through the tunnel or not at all");
    f.ops->calls.clear();
    EXPECT_FALSE(f.r.Revert());
    EXPECT_EQ(f.ops->calls, c.revert);
  }
  // No overlap: no default-route lookup, no note.
  routerFixture f;
  f.ops->connected = {{net("192.168.1.0/24"), 3}};
  f.r.IP = ip("10.20.30.201");
  f.r.Netmask = ip("255.255.255.0");
  f.r.Server = ip("198.51.100.7");
  ASSERT_FALSE(f.r.Apply());
  EXPECT_THAT(f.ops->calls, ElementsAre("route-get 198.51.100.7", "ipv4 Kestrune#42 10.20.30.201 255.255.255.0",
                                        "pin 198.51.100.7 via 192.0.2.1 if 7"));
  EXPECT_THAT(f.r.Notes, IsEmpty());
}

// A DNS server the tunnel does not carry would be asked in clear text on the local network.
TEST(ClientRouter, DNSOutsideTheTunnel) {
  struct Case {
    const char* name;
    std::vector<base::IPAddr> dns;
    std::vector<base::Prefix> selectors;
    bool defaultRoute;
    std::vector<std::string> calls, revert;
    std::vector<std::string> notes;
  };
  const Case kCases[] = {
      {"selectors allow it: a host route into the tunnel", {ip("192.0.2.53")}, {net("0.0.0.0/0")}, false,
       {"route-add 192.0.2.53/32 Kestrune", "dns-set Kestrune 192.0.2.53"},
       {"route-del 192.0.2.53/32 Kestrune"},
       {}},
      {"selectors do not: left out", {ip("192.0.2.53")}, {net("10.0.0.0/8")}, false, {}, {},
       {"DNS server 192.0.2.53 is not reached through the tunnel; not installed"}},
      {"one inside, one outside", {ip("192.0.2.53"), ip("10.20.30.53")}, {}, false, {"dns-set Kestrune 10.20.30.53"}, {},
       {"DNS server 192.0.2.53 is not reached through the tunnel; not installed"}},
      {"everything through the tunnel", {ip("192.0.2.53")}, {}, true,
       {"dns-set Kestrune 192.0.2.53 default", "route-add 0.0.0.0/1 Kestrune", "route-add 128.0.0.0/1 Kestrune",
        "metric Kestrune"},
       {"route-del 0.0.0.0/1 Kestrune", "route-del 128.0.0.0/1 Kestrune"},
       {}},
      {"IPv6 inside the tunnel's prefix", {ip("fd00:1::53")}, {}, false, {"dns-set Kestrune fd00:1::53"}, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    routerFixture f;
    f.r.IP = ip("10.20.30.201");
    f.r.Netmask = ip("255.255.255.0");
    f.r.IP6 = ip("fd00:1::5");
    f.r.DNS = c.dns;
    f.r.Selectors = c.selectors;
    f.r.DefaultRoute = c.defaultRoute;
    ASSERT_FALSE(f.r.Apply());
    // No server is set in these cases, so there is no route lookup, and the first two calls are
    // the IPv4 and IPv6 addresses.
    std::vector<std::string> calls(f.ops->calls.begin() + 2, f.ops->calls.end());  // after the addresses
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(f.r.Notes, c.notes);
    f.ops->calls.clear();
    EXPECT_FALSE(f.r.Revert());
    EXPECT_EQ(f.ops->calls, c.revert);
  }
}

TEST(ClientRouter, DNSFailures) {
  {
    SCOPED_TRACE("first server fails: Apply stops, no metric change later");
    routerFixture f;
    f.ops->fail["dns-set"] = "resolver refused";
    f.r.DNS = {ip("10.0.0.53"), ip("10.0.0.54")};
    f.r.DefaultRoute = true;
    base::Error err = f.r.Apply();
    EXPECT_EQ(err.message(), "set DNS: resolver refused");
    // After the first server fails, the second is not tried and no route is added, although the
    // default route was asked for.
    EXPECT_THAT(f.ops->calls, ElementsAre("dns-set Kestrune 10.0.0.53 default"));
  }
  {
    SCOPED_TRACE("further servers and the metric may fail");
    routerFixture f;
    f.ops->fail["dns-add"] = "nope";
    f.ops->fail["metric"] = "nope";
    f.r.DNS = {ip("10.0.0.53"), ip("10.0.0.54"), ip("10.0.0.55")};
    f.r.DefaultRoute = true;
    ASSERT_FALSE(f.r.Apply());
    // The error for index 2 does not keep index 3 from being tried, and the routes still follow.
    // Only the first server can make Apply fail.
    EXPECT_THAT(f.ops->calls,
                ElementsAre("dns-set Kestrune 10.0.0.53 default",
                            "dns-add Kestrune 10.0.0.54 index=2", "dns-add Kestrune 10.0.0.55 index=3",
                            "route-add 0.0.0.0/1 Kestrune", "route-add 128.0.0.0/1 Kestrune",
                            "metric Kestrune"));
  }
}

TEST(ClientRouter, NoDNSSkipsServersAndTheMetric) {
  routerFixture f;
  f.r.NoDNS = true;
  f.r.DNS = {ip("10.0.0.53")};
  f.r.DefaultRoute = true;
  ASSERT_FALSE(f.r.Apply());
  // The metric step falls away together with the servers, although the default route is set; the
  // two half routes go in as usual.
  EXPECT_THAT(f.ops->calls,
              ElementsAre("route-add 0.0.0.0/1 Kestrune", "route-add 128.0.0.0/1 Kestrune"));
}

// The server keeps the path the system takes to it now: through a gateway, straight
// through a point-to-point uplink, over IPv6; a server on the client's own network needs
// no pin, and neither does the exclusion list then.
TEST(ClientRouter, ServerPinnedAlongItsCurrentPath) {
  struct Case {
    const char* name;
    const char* server;
    base::Result<hostRoute> route;
    std::vector<std::string> apply;   // after the address steps
    std::vector<std::string> revert;
    const char* err;                  // empty: Apply succeeds
  };
  // An invalid next hop alone does not mean that the server is near: interface 9 with onLink false
  // is pinned straight through the link and the exclusions follow it, while interface 3 with
  // onLink true gets neither.
  const Case kCases[] = {
      {"through a gateway", "198.51.100.7", hostRoute{ip("192.0.2.1"), 7, false},
       {"route-get 198.51.100.7", "pin 198.51.100.7 via 192.0.2.1 if 7", "route-add 0.0.0.0/1 Kestrune",
        "route-add 128.0.0.0/1 Kestrune", "exclude-add 203.0.113.0/24 via 192.0.2.1 if 7"},
       {"route-del 0.0.0.0/1 Kestrune", "route-del 128.0.0.0/1 Kestrune",
        "exclude-del 203.0.113.0/24 via 192.0.2.1 if 7", "unpin 198.51.100.7 via 192.0.2.1"},
       ""},
      {"point-to-point uplink without a next hop", "198.51.100.7", hostRoute{base::IPAddr(), 9, false},
       {"route-get 198.51.100.7", "pin 198.51.100.7 if 9", "route-add 0.0.0.0/1 Kestrune",
        "route-add 128.0.0.0/1 Kestrune", "exclude-add 203.0.113.0/24 if 9"},
       {"route-del 0.0.0.0/1 Kestrune", "route-del 128.0.0.0/1 Kestrune", "exclude-del 203.0.113.0/24 if 9",
        "unpin 198.51.100.7 if 9"},
       ""},
      {"gateway on the client's own network, no default route", "192.168.1.1",
       hostRoute{base::IPAddr(), 3, true},
       {"route-get 192.168.1.1", "route-add 0.0.0.0/1 Kestrune", "route-add 128.0.0.0/1 Kestrune"},
       {"route-del 0.0.0.0/1 Kestrune", "route-del 128.0.0.0/1 Kestrune"},
       ""},
      {"IPv6 server through a link-local router", "2001:db8:5::7", hostRoute{ip("fe80::1"), 7, false},
       {"route-get 2001:db8:5::7", "pin 2001:db8:5::7 via fe80::1 if 7", "route-add 0.0.0.0/1 Kestrune",
        "route-add 128.0.0.0/1 Kestrune", "exclude-add 203.0.113.0/24 via fe80::1 if 7"},
       {"route-del 0.0.0.0/1 Kestrune", "route-del 128.0.0.0/1 Kestrune",
        "exclude-del 203.0.113.0/24 via fe80::1 if 7", "unpin 2001:db8:5::7 via fe80::1"},
       ""},
      {"IPv4-mapped server is looked up and pinned as IPv4", "::ffff:198.51.100.7",
       hostRoute{ip("192.0.2.1"), 7, false},
       {"route-get 198.51.100.7", "pin 198.51.100.7 via 192.0.2.1 if 7", "route-add 0.0.0.0/1 Kestrune",
        "route-add 128.0.0.0/1 Kestrune", "exclude-add 203.0.113.0/24 via 192.0.2.1 if 7"},
       {"route-del 0.0.0.0/1 Kestrune", "route-del 128.0.0.0/1 Kestrune",
        "exclude-del 203.0.113.0/24 via 192.0.2.1 if 7", "unpin 198.51.100.7 via 192.0.2.1"},
       ""},
      {"no route at all", "198.51.100.7",
       base::Fail(base::Error::New("ip -j route get 198.51.100.7: exit status 2: RTNETLINK answers: Network is unreachable")),
       {"route-get 198.51.100.7"},
       {},
       "pin route to server 198.51.100.7: find route: ip -j route get 198.51.100.7: exit status 2: RTNETLINK "
       "answers: Network is unreachable"},
      {"route leads into the tunnel", "198.51.100.7", hostRoute{ip("10.20.30.1"), 42, false},
       {"route-get 198.51.100.7"},
       {},
       "pin route to server 198.51.100.7: the system routes it through the tunnel adapter"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    routerFixture f;
    // The same answer is given whatever address is asked for; that the right one was looked up
    // shows in the route-get line.
    f.ops->route = c.route;
    f.r.Server = ip(c.server);
    f.r.DefaultRoute = true;
    f.r.Exclude = {net("203.0.113.0/24")};
    base::Error err = f.r.Apply();
    EXPECT_EQ(err ? err.message() : "", c.err);
    EXPECT_EQ(f.ops->calls, c.apply);
    f.ops->calls.clear();
    EXPECT_FALSE(f.r.Revert());
    EXPECT_EQ(f.ops->calls, c.revert);
    f.ops->calls.clear();
    // The first Revert has emptied the record, so a second one finds nothing to do and runs no
    // commands.
    EXPECT_FALSE(f.r.Revert());
    EXPECT_THAT(f.ops->calls, IsEmpty());
  }
}

TEST(ClientRouter, PinFailureIsWrappedWithTheServer) {
  routerFixture f;
  f.ops->fail["pin"] = "route add: exit status 1: The route addition failed";
  f.r.Server = ip("198.51.100.7");
  base::Error err = f.r.Apply();
  EXPECT_EQ(err.message(),
            "pin route to server 198.51.100.7: route add: exit status 1: The route addition failed");
  f.ops->calls.clear();
  // The pin was never installed, so it must not be in the record, and Revert may not try to remove
  // it.
  EXPECT_FALSE(f.r.Revert());
  EXPECT_THAT(f.ops->calls, IsEmpty());
}

TEST(ClientRouter, AddressFailuresStopApply) {
  struct Case {
    const char* fail;
    const char* err;
  };
  // Each key also matches the start of the recorded line, which lets the check below tell which
  // step came last.
  const Case kCases[] = {
      {"ipv4", "set IPv4 address: boom"},
      {"ipv6", "set IPv6 address: boom"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fail);
    routerFixture f;
    f.ops->fail[c.fail] = "boom";
    f.r.IP = ip("10.20.30.201");
    f.r.Netmask = ip("255.255.255.0");
    f.r.IP6 = ip("2001:db8::5");
    f.r.DNS = {ip("10.0.0.53")};
    EXPECT_EQ(f.r.Apply().message(), c.err);
    // Comparing the start of the last call shows that nothing ran after the failed step, in
    // particular no DNS server was set.
    EXPECT_EQ(f.ops->calls.back().rfind(c.fail, 0), 0u);
  }
}

// Exclusions go along the path that was found for the server. Without a server there is no lookup
// and so no next hop or interface to send them to, and Apply succeeds without them.
TEST(ClientRouter, ExcludeWithoutServerAddsNothing) {
  routerFixture f;
  f.r.Exclude = {net("203.0.113.0/24")};
  ASSERT_FALSE(f.r.Apply());
  EXPECT_THAT(f.ops->calls, IsEmpty());
}

TEST(ClientRouter, ExclusionFailureKeepsEarlierExclusions) {
  routerFixture f;
  f.ops->fail["exclude-add 192.168.50.0/24"] = "exists";
  f.r.Server = ip("198.51.100.7");
  f.r.Exclude = {net("203.0.113.0/24"), net("192.168.50.0/24"), net("192.168.60.0/24")};
  EXPECT_EQ(f.r.Apply().message(), "exclude 192.168.50.0/24: exists");
  f.ops->calls.clear();
  ASSERT_FALSE(f.r.Revert());
  // Apply does not clean up after its own failure; the caller does that with Revert, which removes
  // the one exclusion that went in and the pin.
  EXPECT_THAT(f.ops->calls, ElementsAre("exclude-del 203.0.113.0/24 via 192.0.2.1 if 7",
                                        "unpin 198.51.100.7 via 192.0.2.1"));
}

TEST(ClientRouter, RevertAfterSecondHalfRouteFailsRemovesOnlyWhatWasInstalled) {
  routerFixture f;
  f.ops->fail["route-add 128.0.0.0/1"] = "The object already exists.";
  f.r.Server = ip("198.51.100.7");
  f.r.DefaultRoute = true;
  f.r.Routes = {net("172.16.0.0/12")};
  EXPECT_EQ(f.r.Apply().message(), "route 128.0.0.0/1: The object already exists.");
  f.ops->calls.clear();
  ASSERT_FALSE(f.r.Revert());
  EXPECT_THAT(f.ops->calls, ElementsAre("route-del 0.0.0.0/1 Kestrune",
                                        "unpin 198.51.100.7 via 192.0.2.1"));
  f.ops->calls.clear();
  EXPECT_FALSE(f.r.Revert());
  EXPECT_THAT(f.ops->calls, IsEmpty());
}

TEST(ClientRouter, RevertCollectsRouteAndPinErrorsButIgnoresExclusions) {
  routerFixture f;
  f.r.Server = ip("198.51.100.7");
  f.r.DefaultRoute = true;
  f.r.Exclude = {net("203.0.113.0/24")};
  ASSERT_FALSE(f.r.Apply());
  // The errors are set only after Apply has succeeded, so the record is full when the removals
  // begin to fail.
  f.ops->fail["route-del 0.0.0.0/1"] = "gone";
  f.ops->fail["exclude-del"] = "ignored";
  f.ops->fail["unpin"] = "also gone";
  f.ops->calls.clear();
  // Removal goes on past an error and the messages are joined with a semicolon. The failed
  // exclusion is tried but leaves no text behind.
  EXPECT_EQ(f.r.Revert().message(), "revert routes: gone; also gone");
  EXPECT_THAT(f.ops->calls,
              ElementsAre("route-del 0.0.0.0/1 Kestrune", "route-del 128.0.0.0/1 Kestrune",
                          "exclude-del 203.0.113.0/24 via 192.0.2.1 if 7",
                          "unpin 198.51.100.7 via 192.0.2.1"));
  // The record is empty even after errors.
  f.ops->calls.clear();
  EXPECT_FALSE(f.r.Revert());
  EXPECT_THAT(f.ops->calls, IsEmpty());
}

TEST(ClientRouter, WaitsForTheAdapter) {
  routerFixture f;
  f.ops->appearsAfter = 3;
  f.r.Routes = {net("172.16.0.0/12")};
  ASSERT_FALSE(f.r.Apply());
  // Three lookups fail, each followed by a sleep of 250 ms, and the fourth finds the adapter.
  EXPECT_EQ(f.ops->lookups, 4);
  EXPECT_EQ(f.ops->sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(250)));
  EXPECT_THAT(f.ops->calls, ElementsAre("route-add 172.16.0.0/12 Kestrune"));
}

TEST(ClientRouter, AdapterThatNeverAppearsFailsAfterTenSecondsWithNothingInstalled) {
  routerFixture f;
  f.ops->appearsAfter = -1;
  // The record is filled in so that every kind of step would have something to do; the empty call
  // list then shows that none starts before the adapter is there.
  f.r.IP = ip("10.20.30.201");
  f.r.Netmask = ip("255.255.255.0");
  f.r.Server = ip("198.51.100.7");
  f.r.DNS = {ip("10.0.0.53")};
  f.r.DefaultRoute = true;
  EXPECT_EQ(f.r.Apply().message(), "adapter \"Kestrune\" did not appear");
  // Ten seconds make 40 sleeps of 250 ms. With one lookup before the first sleep and one after the
  // last, that gives 41 lookups.
  EXPECT_EQ(f.ops->clock - std::chrono::steady_clock::time_point{}, std::chrono::seconds(10));
  EXPECT_EQ(f.ops->lookups, 41);  // at 0, 250 ms, …, 10 s
  EXPECT_THAT(f.ops->calls, IsEmpty());
  EXPECT_FALSE(f.r.Revert());
  EXPECT_THAT(f.ops->calls, IsEmpty());
}

TEST(ClientRouter, ConnectedNetNeedsAddressAndPrefixLength) {
  struct Case {
    const char* route;
    const char* mask;
    bool skipped;
  };
  const Case kCases[] = {
      {"10.20.30.0/24", "255.255.255.0", true},
      {"10.20.30.0/24", "::ffff:255.255.255.0", true},
      {"10.20.30.128/25", "255.255.255.128", true},
      {"10.20.0.0/16", "255.255.255.0", false},   // other length
      {"10.20.31.0/24", "255.255.255.0", false},  // other network
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.mask);
    routerFixture f;
    f.r.IP = ip("10.20.30.201");
    f.r.Netmask = ip(c.mask);
    f.r.Routes = {net(c.route)};
    ASSERT_FALSE(f.r.Apply());
    bool routed = false;
    // Neither a default route nor DNS servers are set here, so a route-add line can come only from
    // the entry in Routes.
    for (const std::string& call : f.ops->calls) routed = routed || call.rfind("route-add", 0) == 0;
    EXPECT_EQ(routed, !c.skipped);
  }
}

TEST(ClientRouter, MaskText) {
  struct Case {
    const char* mask;
    const char* text;
    int ones;
  };
  const Case kCases[] = {
      {"255.255.255.0", "255.255.255.0", 24},
      {"::ffff:255.255.240.0", "255.255.240.0", 20},
      {"255.255.255.255", "255.255.255.255", 32},
      {"0.0.0.0", "0.0.0.0", 0},
      {"255.0.255.0", "255.0.255.0", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.mask);
    EXPECT_EQ(maskString(ip(c.mask)), c.text);
    EXPECT_EQ(maskOnes(ip(c.mask)), c.ones);
  }
}

}  // namespace
}  // namespace kestrune::dataplane
