/*
 * Carries out a VPN client's network changes on Windows by building argument lists for netsh,
 * route and powershell and handing them to an injectable command runner. Adapter and address
 * lookups go through two further replaceable functions, which by default ask the IP Helper API.
 * Addresses mapped from IPv4 into IPv6 are mostly unwrapped first, so that the right address
 * family is chosen for a command. The tunnel's interface index is the one piece of state that
 * changes: interfaceIndex stores it and routeTo reads it, so the index must be looked up before
 * the default route is queried.
 */
#include "engine/dataplane/client_router_windows.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <array>
#include <charconv>
#include <cstring>
#include <sstream>

#include "base/winutil.h"

namespace kestrune::dataplane {

namespace {

base::IPAddr plain(const base::IPAddr& a) { return a.Is4In6() ? a.Unmap() : a; }

base::Result<int> systemIfIndex(const std::string& name) {
  NET_LUID luid{};
  // The alias is first converted to a LUID and that to an index. rc carries a failure of the first
  // step past the second, so one check reports either.
  DWORD rc = ConvertInterfaceAliasToLuid(base::win::Wide(name).c_str(), &luid);
  NET_IFINDEX idx = 0;
  if (rc == NO_ERROR) rc = ConvertInterfaceLuidToIndex(&luid, &idx);
  if (rc != NO_ERROR) return base::Fail(base::Errorf("interface {:?}: {}", name, base::win::ErrorText(rc)));
  return static_cast<int>(idx);
}

// The same query for IPv6: a server reached over IPv6 keeps its path as well.
std::string defaultRouteScript6(int tunIndex) {
  // Prints the same two words as the IPv4 script, next hop then index, so routeTo can parse either
  // output.
  return "$r = Get-NetRoute -AddressFamily IPv6 -DestinationPrefix '::/0' | Where-Object { $_.InterfaceIndex -ne " +
         std::to_string(tunIndex) +
         " -and $_.NextHop -ne '::' } | Sort-Object { $_.RouteMetric + $_.InterfaceMetric } | Select-Object -First 1; "
         "if ($r) { \"$($r.NextHop) $($r.InterfaceIndex)\" }";
}

base::Result<std::vector<connectedNet>> systemConnectedNets() {
  PMIB_UNICASTIPADDRESS_TABLE table = nullptr;
  // The API allocates the table and this function owns it; the rows below point into it, so it may
  // be freed only after the loop.
  DWORD rc = GetUnicastIpAddressTable(AF_UNSPEC, &table);
  if (rc != NO_ERROR) return base::Fail(base::Errorf("list addresses: {}", base::win::ErrorText(rc)));
  std::vector<connectedNet> nets;
  for (ULONG i = 0; i < table->NumEntries; i++) {
    const MIB_UNICASTIPADDRESS_ROW& row = table->Table[i];
    base::IPAddr a;
    if (row.Address.si_family == AF_INET) {
      // The address is stored in network byte order, so b[0] is the first octet whatever the
      // host's endianness.
      const auto* b = reinterpret_cast<const uint8_t*>(&row.Address.Ipv4.sin_addr);
      a = base::IPAddr::V4(b[0], b[1], b[2], b[3]);
    } else if (row.Address.si_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &row.Address.Ipv6.sin6_addr, 16);
      a = base::IPAddr::From16(b);
    } else {
      continue;
    }
    // Loopback and link-local networks are no one's LAN.
    const uint8_t* d = a.data();
    // The mask 0xc0 keeps the top two bits of the second byte, which makes the test fe80::/10:
    // febf passes (0xbf & 0xc0 = 0x80), fec0 does not (0xc0).
    if ((a.Is4() && (d[0] == 127 || (d[0] == 169 && d[1] == 254))) ||
        (a.Is6() && ((d[0] == 0xfe && (d[1] & 0xc0) == 0x80) || a == *base::IPAddr::Parse("::1")))) {
      continue;
    }
    if (row.OnLinkPrefixLength == 0) continue;  // no network: nothing to overlap
    if (base::Result<base::Prefix> p = base::Prefix::Make(a, row.OnLinkPrefixLength)) {
      nets.push_back(connectedNet{p->Masked(), static_cast<int>(row.InterfaceIndex)});
    }
  }
  FreeMibTable(table);
  return nets;
}

class windowsRouterOps final : public RouterOps {
 public:
  // Fills each empty option with the system's version, so later calls can use all three without
  // checking them.
  explicit windowsRouterOps(WindowsRouterOptions o) : opts_(std::move(o)) {
    if (!opts_.run) opts_.run = base::runCmd;
    if (!opts_.ifIndex) opts_.ifIndex = systemIfIndex;
    if (!opts_.connected) opts_.connected = systemConnectedNets;
  }

  // The tunnel's index is remembered: the default-route query leaves the tunnel out.
  base::Result<int> interfaceIndex(const std::string& name) override {
    base::Result<int> idx = opts_.ifIndex(name);
    // Stored on success only; a failed lookup leaves the earlier index in place.
    if (idx) tunIndex_ = *idx;
    return idx;
  }

  base::Error setIPv4Address(const Link& tun, const base::IPAddr& ip, const base::IPAddr& mask) override {
    return netsh({"interface", "ipv4", "set", "address", "name=" + tun.name, "static", plain(ip).String(),
                  maskString(mask)});
  }

  base::Error addIPv6Address(const Link& tun, const base::IPAddr& ip, int prefix) override {
    return netsh({"interface", "ipv6", "add", "address", "interface=" + tun.name,
                  ip.String() + "/" + std::to_string(prefix)});
  }

  // An IPv6 server is installed only when there is no IPv4 one; it goes to the IPv6 list.
  base::Error setDNSServer(const Link& tun, const base::IPAddr& server, bool) override {
    base::IPAddr s = plain(server);
    // "set" replaces the adapter's list for this family while addDNSServer inserts into it, so
    // this call has to come first. validate=no keeps netsh from probing the server, which may not
    // be reachable yet.
    return netsh({"interface", family(s), "set", "dnsservers", "name=" + tun.name, "source=static",
                  "address=" + s.String(), "register=none", "validate=no"});
  }

  base::Error addDNSServer(const Link& tun, const base::IPAddr& server, int index) override {
    base::IPAddr s = plain(server);
    return netsh({"interface", family(s), "add", "dnsservers", "name=" + tun.name, "address=" + s.String(),
                  "index=" + std::to_string(index), "validate=no"});
  }

  base::Error setInterfaceMetric(const Link& tun) override {
    return netsh({"interface", "ipv4", "set", "interface", "name=" + tun.name, "metric=1"});
  }

  base::Error addTunnelRoute(const Link& tun, const std::string& prefix) override {
    bool v6 = isV6Prefix(prefix);
    // An all-zero next hop makes the route on-link through the tunnel adapter. store=active keeps
    // it out of the persistent store, so it does not survive a reboot.
    return netsh({"interface", v6 ? "ipv6" : "ipv4", "add", "route", "prefix=" + prefix, "interface=" + tun.name,
                  v6 ? "nexthop=::" : "nexthop=0.0.0.0", "metric=1", "store=active"});
  }

  base::Error deleteTunnelRoute(const Link& tun, const std::string& prefix) override {
    bool v6 = isV6Prefix(prefix);
    return netsh({"interface", v6 ? "ipv6" : "ipv4", "delete", "route", "prefix=" + prefix,
                  "interface=" + tun.name, v6 ? "nexthop=::" : "nexthop=0.0.0.0"});
  }

  // The physical default route: the server leaves through it. On-link default routes
  // and the tunnel's own are left out by the query.
  base::Result<hostRoute> routeTo(const base::IPAddr& dst) override {
    // Only the family of dst matters: the result is the best default route of that family, not a
    // lookup for dst itself.
    bool v6 = !plain(dst).Is4();
    std::string script = v6 ? defaultRouteScript6(tunIndex_) : defaultRouteScript(tunIndex_);
    base::Result<std::string> out = opts_.run("powershell", {"-NoProfile", "-NonInteractive", "-Command", script});
    if (!out) return base::Fail(base::Errorf("find physical default route: {}", base::wrap(out.error())));
    std::string_view text = base::trimSpace(*out);
    std::istringstream fields{std::string(text)};
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    if (f.size() != 2) return base::Fail(base::Error::New("no physical default route found"));
    base::Result<base::IPAddr> hop = base::IPAddr::Parse(f[0]);
    int idx = 0;
    auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), idx);
    // from_chars stops at the first non-digit without an error, so the end check is what rejects
    // an index such as "12x".
    if (!hop || ec != std::errc() || end != f[1].data() + f[1].size()) {
      return base::Fail(base::Errorf("unexpected default route {:?}", text));
    }
    return hostRoute{*hop, idx, false};
  }

  base::Result<std::vector<connectedNet>> connectedNetworks() override { return opts_.connected(); }

  base::Error pinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop, int ifIndex) override {
    if (!nextHop.valid()) {
      // Straight through the interface: an on-link route.
      bool v6 = !plain(dst).Is4();
      return netsh({"interface", v6 ? "ipv6" : "ipv4", "add", "route",
                    "prefix=" + plain(dst).String() + (v6 ? "/128" : "/32"), "interface=" + std::to_string(ifIndex),
                    v6 ? "nexthop=::" : "nexthop=0.0.0.0", "metric=1", "store=active"});
    }
    std::vector<std::string> args = {"add"};
    appendHost(args, dst);
    args.insert(args.end(), {plain(nextHop).String(), "if", std::to_string(ifIndex), "metric", "1"});
    return route(args);
  }

  base::Error unpinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop, int) override {
    std::vector<std::string> args = {"delete"};
    appendHost(args, dst);
    // An on-link pin has no gateway to name, so the deletion then matches on the destination
    // alone.
    if (nextHop.valid()) args.push_back(plain(nextHop).String());
    return route(args);
  }

  base::Error addExclusion(const base::Prefix& net, const base::IPAddr& nextHop, int ifIndex) override {
    // Refused before any command runs, because a route needs a gateway of its own family. An
    // on-link server route, which has no next hop, is refused here too.
    if (!nextHop.valid() || plain(nextHop).Is4() != net.Addr().Is4()) {
      return base::Errorf("the server's route through {:?} is of another address family", nextHop.String());
    }
    std::vector<std::string> args = {"add"};
    appendNet(args, net);
    args.insert(args.end(), {plain(nextHop).String(), "if", std::to_string(ifIndex)});
    return route(args);
  }

  base::Error deleteExclusion(const base::Prefix& net, const base::IPAddr&, int) override {
    std::vector<std::string> args = {"delete"};
    appendNet(args, net);
    return route(args);
  }

 private:
  // The command's output is dropped on success; a runner error is passed on unchanged.
  base::Error netsh(const std::vector<std::string>& args) {
    base::Result<std::string> out = opts_.run("netsh", args);
    return out ? base::Error() : out.error();
  }
  base::Error route(const std::vector<std::string>& args) {
    base::Result<std::string> out = opts_.run("route", args);
    return out ? base::Error() : out.error();
  }
  // Expects an address that has already been through plain().
  static const char* family(const base::IPAddr& a) { return a.Is4() ? "ipv4" : "ipv6"; }
  // Works on the text: a colon occurs in IPv6 notation but not in an IPv4 prefix.
  static bool isV6Prefix(const std::string& prefix) { return prefix.find(':') != std::string::npos; }
  // route takes IPv4 destinations with a mask and IPv6 ones as a prefix.
  static void appendHost(std::vector<std::string>& args, const base::IPAddr& dst) {
    base::IPAddr d = plain(dst);
    if (d.Is4()) {
      args.insert(args.end(), {d.String(), "mask", "255.255.255.255"});
    } else {
      args.push_back(d.String() + "/128");
    }
  }
  static void appendNet(std::vector<std::string>& args, const base::Prefix& net) {
    base::Prefix m = net.Masked();
    if (m.Addr().Is4()) {
      args.insert(args.end(), {m.Addr().String(), "mask", maskString(base::MaskV4(m.Bits()))});
    } else {
      args.push_back(m.String());
    }
  }

  WindowsRouterOptions opts_;
  // Zero until interfaceIndex succeeds. Windows gives no interface the index 0, so until then the
  // default-route query filters out no adapter.
  int tunIndex_ = 0;
};

}  // namespace

std::string defaultRouteScript(int tunIndex) {
  // Windows ranks routes by the sum of route and interface metric, so the sort does too: 0 + 25
  // wins over 5 + 35. The space between the two printed values is what routeTo splits on.
  return "$r = Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' | Where-Object { $_.InterfaceIndex -ne " +
         std::to_string(tunIndex) +
         " -and $_.NextHop -ne '0.0.0.0' } | Sort-Object { $_.RouteMetric + $_.InterfaceMetric } | Select-Object "
         "-First 1; if ($r) { \"$($r.NextHop) $($r.InterfaceIndex)\" }";
}

std::shared_ptr<RouterOps> NewWindowsRouterOps(WindowsRouterOptions opts) {
  return std::make_shared<windowsRouterOps>(std::move(opts));
}

std::shared_ptr<RouterOps> NewPlatformRouterOps() { return NewWindowsRouterOps({}); }

}  // namespace kestrune::dataplane
