/*
 * Checks the Windows router operations by the exact command lines they hand to a command runner. A
 * recorder takes the runner's place: it stores each command, then replies with a set failure, a
 * set answer or empty output. Some tests drive single operations; two run a ClientRouter through
 * Apply and then Revert, clearing the list in between so that each phase is compared alone. The
 * last test looks up adapters and networks on the running system, so what it checks depends on the
 * machine.
 */
#include "engine/dataplane/client_router_windows.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "base/winutil.h"

namespace kestrune::dataplane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

base::IPAddr ipOf(std::string_view s) { return *base::IPAddr::Parse(s); }
base::Prefix netOf(std::string_view s) { return *base::Prefix::Parse(s); }

using argv = std::vector<std::string>;

// Records every command as its program and separate arguments; answers the programs it
// has an answer for, and fails a command whose first arguments match a key of `fail`.
struct recorder {
  std::vector<argv> cmds;
  std::map<std::string, base::Result<std::string>> answers;  // by program
  std::vector<std::pair<argv, std::string>> fail;            // prefix of the command, error text
  base::CommandRunner runner() {
    // The lambda keeps a pointer to this recorder, so the recorder must outlive the router
    // operations built on it and must not move meanwhile.
    return [this](const std::string& prog, const argv& args) -> base::Result<std::string> {
      argv cmd = {prog};
      cmd.insert(cmd.end(), args.begin(), args.end());
      cmds.push_back(cmd);
      for (const auto& [prefix, err] : fail) {
        // The size test comes first because std::equal would read past the end of a shorter
        // command. {"route", "delete"} matches a delete of whatever address, and a match wins over
        // an answer.
        if (cmd.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), cmd.begin())) {
          return base::Fail(base::Error::New(err));
        }
      }
      if (auto it = answers.find(prog); it != answers.end()) return it->second;
      return std::string();
    };
  }
};

// Replaces all three hooks: commands go to rec, every adapter name resolves to tunIndex, and the
// list of connected networks is empty. No adapter called Kestrune has to exist.
std::shared_ptr<RouterOps> opsFor(recorder& rec, int tunIndex = 17) {
  return NewWindowsRouterOps({rec.runner(), [tunIndex](const std::string&) -> base::Result<int> { return tunIndex; },
                              [] { return base::Result<std::vector<connectedNet>>(std::vector<connectedNet>{}); }});
}

// The script expected for a tunnel on interface 17. It passes over the tunnel's own default route
// and those without a gateway, takes the lowest sum of route and interface metric, and prints
// gateway and index, or nothing when no route is left.
const std::string kScript17 =
    "$r = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Where-Object { $_.InterfaceIndex -ne 17 "
    "-and $_.NextHop -ne '0.0.0.0' } | Sort-Object { $_.RouteMetric + $_.InterfaceMetric } | Select-Object -First 1; "
    "if ($r) { \"$($r.NextHop) $($r.InterfaceIndex)\" }";

TEST(WindowsRouterOps, EveryStepRunsItsCommandLine) {
  recorder rec;
  rec.answers["powershell"] = std::string("192.168.1.1 12\r\n");
  auto ops = opsFor(rec);
  Link tun{"Kestrune", 17};
  // routeTo is given no link, yet its script has to leave out interface 17, so the adapter is
  // looked up first.
  ASSERT_TRUE(ops->interfaceIndex("Kestrune"));
  struct Case {
    const char* step;
    std::function<base::Error()> run;
    argv want;
  };
  const Case kCases[] = {
      {"set IPv4 address", [&] { return ops->setIPv4Address(tun, ipOf("::ffff:10.20.30.201"), ipOf("::ffff:255.255.255.0")); },
       {"netsh", "interface", "ipv4", "set", "address", "name=Kestrune", "static", "10.20.30.201", "255.255.255.0"}},
      {"add IPv6 address", [&] { return ops->addIPv6Address(tun, ipOf("2001:db8::5"), 64); },
       {"netsh", "interface", "ipv6", "add", "address", "interface=Kestrune", "2001:db8::5/64"}},
      {"set first DNS server", [&] { return ops->setDNSServer(tun, ipOf("10.0.0.53"), true); },
       {"netsh", "interface", "ipv4", "set", "dnsservers", "name=Kestrune", "source=static", "address=10.0.0.53",
        "register=none", "validate=no"}},
      {"add further DNS server", [&] { return ops->addDNSServer(tun, ipOf("10.0.0.54"), 2); },
       {"netsh", "interface", "ipv4", "add", "dnsservers", "name=Kestrune", "address=10.0.0.54", "index=2",
        "validate=no"}},
      {"set interface metric", [&] { return ops->setInterfaceMetric(tun); },
       {"netsh", "interface", "ipv4", "set", "interface", "name=Kestrune", "metric=1"}},
      {"add tunnel route", [&] { return ops->addTunnelRoute(tun, "0.0.0.0/1"); },
       {"netsh", "interface", "ipv4", "add", "route", "prefix=0.0.0.0/1", "interface=Kestrune", "nexthop=0.0.0.0",
        "metric=1", "store=active"}},
      {"delete tunnel route", [&] { return ops->deleteTunnelRoute(tun, "0.0.0.0/1"); },
       {"netsh", "interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1", "interface=Kestrune",
        "nexthop=0.0.0.0"}},
      {"find physical default route", [&] {
         // Reduced to the error alone to fit run; an empty Error means success. The server's
         // address is not in the wanted command, because the lookup asks for the default route.
         base::Result<hostRoute> h = ops->routeTo(ipOf("198.51.100.7"));
         return h ? base::Error() : h.error();
       },
       {"powershell", "-NoProfile", "-NonInteractive", "-Command", kScript17}},
      {"pin server route", [&] { return ops->pinHostRoute(ipOf("198.51.100.7"), ipOf("192.168.1.1"), 12); },
       {"route", "add", "198.51.100.7", "mask", "255.255.255.255", "192.168.1.1", "if", "12", "metric", "1"}},
      {"unpin server route", [&] { return ops->unpinHostRoute(ipOf("198.51.100.7"), ipOf("192.168.1.1"), 12); },
       {"route", "delete", "198.51.100.7", "mask", "255.255.255.255", "192.168.1.1"}},
      {"add exclusion", [&] { return ops->addExclusion(netOf("203.0.113.9/24"), ipOf("192.168.1.1"), 12); },
       {"route", "add", "203.0.113.0", "mask", "255.255.255.0", "192.168.1.1", "if", "12"}},
      {"delete exclusion", [&] { return ops->deleteExclusion(netOf("203.0.113.0/24"), ipOf("192.168.1.1"), 12); },
       {"route", "delete", "203.0.113.0", "mask", "255.255.255.0"}},
      // Beyond IPv4: the same commands in their IPv6 forms.
      {"IPv6 DNS server", [&] { return ops->setDNSServer(tun, ipOf("2001:db8::53"), false); },
       {"netsh", "interface", "ipv6", "set", "dnsservers", "name=Kestrune", "source=static", "address=2001:db8::53",
        "register=none", "validate=no"}},
      {"IPv6 tunnel route", [&] { return ops->addTunnelRoute(tun, "2001:db8:1::/48"); },
       {"netsh", "interface", "ipv6", "add", "route", "prefix=2001:db8:1::/48", "interface=Kestrune", "nexthop=::",
        "metric=1", "store=active"}},
      {"IPv6 server pin", [&] { return ops->pinHostRoute(ipOf("2001:db8::7"), ipOf("fe80::1"), 12); },
       {"route", "add", "2001:db8::7/128", "fe80::1", "if", "12", "metric", "1"}},
      {"IPv6 server unpin", [&] { return ops->unpinHostRoute(ipOf("2001:db8::7"), ipOf("fe80::1"), 12); },
       {"route", "delete", "2001:db8::7/128", "fe80::1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.step);
    // The recorder is shared by the whole table; without this the count below would include
    // earlier steps.
    rec.cmds.clear();
    EXPECT_FALSE(c.run());
    ASSERT_EQ(rec.cmds.size(), 1u);
    EXPECT_EQ(rec.cmds[0], c.want);
  }
}

TEST(WindowsRouterOps, DefaultRouteAnswers) {
  struct Case {
    const char* name;
    base::Result<std::string> out;
    std::string err;  // empty: found 192.168.1.1 on interface 12
  };
  // The answer must be exactly two fields, an address and a number, with white space around them
  // ignored. Another number of fields counts as no route, while two fields that do not parse are
  // quoted back trimmed. A failed command keeps its own text behind a prefix.
  const Case kCases[] = {
      {"two fields", std::string("  192.168.1.1 12\r\n"), ""},
      {"nothing", std::string("\r\n"), "no physical default route found"},
      {"one field", std::string("192.168.1.1\r\n"), "no physical default route found"},
      {"three fields", std::string("192.168.1.1 12 5"), "no physical default route found"},
      {"not an address", std::string("gateway 12\r\n"), "unexpected default route \"gateway 12\""},
      {"not an index", std::string("192.168.1.1 twelve"), "unexpected default route \"192.168.1.1 twelve\""},
      {"command fails", base::Fail(base::Error::New("powershell -NoProfile: exit status 1: boom")),
       "find physical default route: powershell -NoProfile: exit status 1: boom"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    recorder rec;
    rec.answers["powershell"] = c.out;
    auto ops = opsFor(rec);
    ASSERT_TRUE(ops->interfaceIndex("Kestrune"));
    base::Result<hostRoute> r = ops->routeTo(ipOf("198.51.100.7"));
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->nextHop, ipOf("192.168.1.1"));
      EXPECT_EQ(r->ifIndex, 12);
      EXPECT_FALSE(r->onLink);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// The desktop client's session, end to end through the router: the commands, in order.
TEST(WindowsRouterOps, DesktopSessionAppliesAndReverts) {
  recorder rec;
  rec.answers["powershell"] = std::string("192.168.1.1 12\r\n");
  // Index 23 instead of the default 17 shows that the script takes its number from the adapter
  // lookup and not from a constant.
  ClientRouter r(opsFor(rec, 23));
  r.TUNName = "Kestrune";
  r.IP = ipOf("10.20.30.201");
  r.Netmask = ipOf("255.255.255.0");
  r.IP6 = ipOf("fd00::201");
  r.Server = ipOf("198.51.100.7");
  r.DNS = {ipOf("fd00::53"), ipOf("10.20.30.1"), ipOf("10.20.30.1"), ipOf("10.20.30.2")};
  r.Routes = {netOf("10.20.30.0/24")};  // the adapter's own subnet: no command
  ASSERT_FALSE(r.Apply());
  std::string script23 = kScript17;
  script23.replace(script23.find("-ne 17"), 6, "-ne 23");
  // The server's path is looked up before the tunnel's addresses could claim it.
  EXPECT_THAT(rec.cmds,
              ElementsAre(argv{"powershell", "-NoProfile", "-NonInteractive", "-Command", script23},
                          argv{"netsh", "interface", "ipv4", "set", "address", "name=Kestrune", "static",
                               "10.20.30.201", "255.255.255.0"},
                          argv{"netsh", "interface", "ipv6", "add", "address", "interface=Kestrune", "fd00::201/64"},
                          argv{"netsh", "interface", "ipv4", "set", "dnsservers", "name=Kestrune", "source=static",
                               "address=10.20.30.1", "register=none", "validate=no"},
                          argv{"netsh", "interface", "ipv4", "add", "dnsservers", "name=Kestrune",
                               "address=10.20.30.2", "index=2", "validate=no"},
                          argv{"route", "add", "198.51.100.7", "mask", "255.255.255.255", "192.168.1.1", "if", "12",
                               "metric", "1"}));
  rec.cmds.clear();
  ASSERT_FALSE(r.Revert());
  // Only the pinned server route is undone by a command; addresses and DNS servers get none.
  EXPECT_THAT(rec.cmds, ElementsAre(argv{"route", "delete", "198.51.100.7", "mask", "255.255.255.255", "192.168.1.1"}));
  rec.cmds.clear();
  ASSERT_FALSE(r.Revert());
  EXPECT_THAT(rec.cmds, IsEmpty());
}

// A full-tunnel router whose second /1 route fails: Revert removes exactly what went in,
// and the failures that do not matter are ignored.
TEST(WindowsRouterOps, HalfAppliedIsRevertedExactly) {
  recorder rec;
  rec.answers["powershell"] = std::string("192.168.1.1 12");
  rec.fail = {{{"netsh", "interface", "ipv4", "add", "dnsservers"}, "netsh add dnsservers: exit status 1: no"},
              {{"netsh", "interface", "ipv4", "add", "route", "prefix=128.0.0.0/1"}, "netsh route: exit status 1: busy"}};
  ClientRouter r(opsFor(rec));
  r.TUNName = "Kestrune";
  r.Server = ipOf("198.51.100.7");
  r.DNS = {ipOf("10.0.0.53"), ipOf("10.0.0.54")};
  // Gives two /1 routes, which are more specific than a /0 and so win over the physical default
  // route without replacing it.
  r.DefaultRoute = true;
  base::Error err = r.Apply();
  EXPECT_EQ(err.message(), "route 128.0.0.0/1: netsh route: exit status 1: busy");
  rec.cmds.clear();
  rec.fail = {{{"route", "delete"}, "route delete: exit status 1: gone"}};
  EXPECT_EQ(r.Revert().message(), "revert routes: route delete: exit status 1: gone");
  EXPECT_THAT(rec.cmds, ElementsAre(argv{"netsh", "interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1",
                                         "interface=Kestrune", "nexthop=0.0.0.0"},
                                    argv{"route", "delete", "198.51.100.7", "mask", "255.255.255.255", "192.168.1.1"}));
}

TEST(WindowsRouterOps, FindsAdaptersByName) {
  // Only the runner is set; with the other two hooks empty, the lookups go to the system itself.
  auto ops = NewWindowsRouterOps({[](const std::string&, const argv&) -> base::Result<std::string> { return ""; }, {}});
  base::Result<int> none = ops->interfaceIndex("kestrune-no-such-adapter");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message().rfind("interface \"kestrune-no-such-adapter\": ", 0), 0u) << none.error().message();

  // Every adapter the system lists is found by its name.
  ULONG size = 16384;
  // Plain storage for the system's list: the entries and the names they point to lie inside it, so
  // it has to stay alive through the loop.
  std::string buf(size, '\0');
  ASSERT_EQ(GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size),
            static_cast<ULONG>(NO_ERROR));
  int seen = 0;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    std::string name = base::win::Narrow(a->FriendlyName);
    SCOPED_TRACE(name);
    base::Result<int> idx = ops->interfaceIndex(name);
    ASSERT_TRUE(idx) << idx.error().message();
    // IfIndex is 0 on an adapter without IPv4; its IPv6 index is expected then.
    EXPECT_EQ(*idx, static_cast<int>(a->IfIndex ? a->IfIndex : a->Ipv6IfIndex));
    seen++;
  }
  // An empty list would otherwise pass without a single lookup being checked.
  EXPECT_GT(seen, 0);

  // The system's own networks: every one a real network on a real adapter.
  auto nets = ops->connectedNetworks();
  ASSERT_TRUE(nets) << nets.error().message();
  for (const connectedNet& n : *nets) {
    EXPECT_GT(n.net.Bits(), 0) << n.net.String();
    EXPECT_GT(n.ifIndex, 0) << n.net.String();
  }
}

}  // namespace
}  // namespace kestrune::dataplane
