/*
 * Carries out the router's address, route and DNS steps by running ip and resolvectl through a
 * replaceable command runner, and reads the JSON that ip prints to learn about existing routes and
 * networks. The choice between systemd-resolved and the resolver file is made when the first DNS
 * server is set and kept for the servers added after it, so setDNSServer has to come before
 * addDNSServer. Installed routes are not remembered here: the caller passes the same destination,
 * next hop and interface index again to remove one. Building the operations object already touches
 * the host, because it first recovers a leftover resolver file.
 */
#include "engine/dataplane/client_router_linux.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "engine/dataplane/resolv_conf_linux.h"

namespace kestrune::dataplane {

namespace {

// A successful connect means that a process is listening; a missing or stale socket file makes
// connect fail. Nothing is sent, and a socket that cannot be created counts as not running, which
// leads to the resolver file instead.
bool resolvedListening() {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path has 39 characters and its terminator, well inside the 108 bytes of sun_path on Linux.
  // There is no length check, so a longer path has to be held against that limit.
  std::strcpy(sa.sun_path, "/run/systemd/resolve/io.systemd.Resolve");
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

// Returns an empty string for an index that is not positive or whose interface is gone. When a
// route is added, appendDev turns that into an error; the delete methods leave out the device or
// skip the command.
std::string ifName(int index) {
  char buf[IF_NAMESIZE] = {};
  if (index <= 0 || !::if_indextoname(static_cast<unsigned>(index), buf)) return {};
  return buf;
}

std::string hostPrefix(const base::IPAddr& a) {
  base::IPAddr u = a.Is4In6() ? a.Unmap() : a;
  return u.String() + (u.Is4() ? "/32" : "/128");
}

class linuxRouterOps final : public RouterOps {
 public:
  explicit linuxRouterOps(LinuxRouterOptions o) : opts_(std::move(o)) {
    if (!opts_.run) opts_.run = base::runCmd;
    if (!opts_.resolvedRunning) opts_.resolvedRunning = resolvedListening;
    // A run that died with its tunnel up left its resolver file behind; put it back
    // before this one starts. A file in use by a live run is left alone.
    (void)RecoverResolvConf(opts_.resolvConfPath);
  }

  base::Result<int> interfaceIndex(const std::string& name) override {
    unsigned idx = ::if_nametoindex(name.c_str());
    if (idx == 0) return base::Fail(base::Errorf("interface {:?}: {}", name, std::strerror(errno)));
    return static_cast<int>(idx);
  }

  // Like a static address on Windows, the new address replaces any IPv4 address the
  // adapter had.
  base::Error setIPv4Address(const Link& tun, const base::IPAddr& ip,
                             const base::IPAddr& mask) override {
    int ones = maskOnes(mask);
    if (ones == 0 && maskString(mask) != "0.0.0.0") {
      return base::Errorf("netmask {} is not a prefix mask", maskString(mask));
    }
    // The -4 keeps the flush away from IPv6 addresses, so the IPv4 and IPv6 steps do not undo each
    // other in either order.
    if (base::Error err = ipCmd({"-4", "address", "flush", "dev", tun.name})) return err;
    base::IPAddr a = ip.Is4In6() ? ip.Unmap() : ip;
    return ipCmd({"address", "add", fmt::format("{}/{}", a, ones), "dev", tun.name});
  }

  base::Error addIPv6Address(const Link& tun, const base::IPAddr& ip, int prefix) override {
    return ipCmd({"-6", "address", "add", fmt::format("{}/{}", ip, prefix), "dev", tun.name});
  }

  // systemd-resolved: routing domain "~." and default-route before the servers, so that
  // no query slips out through another link while the servers are being set.
  base::Error setDNSServer(const Link& tun, const base::IPAddr& server,
                           bool defaultRoute) override {
    // Starts a new list, so servers from an earlier call are dropped, and settles resolved_ for
    // the addDNSServer calls that follow. Asking again for each server could split one list
    // between resolved and the file.
    dns_ = {server};
    resolved_ = opts_.resolvedRunning();
    if (!resolved_) return installResolvConf(opts_.resolvConfPath, tun.name, dns_);
    if (defaultRoute) {
      if (base::Error err = resolvectl({"domain", tun.name, "~."})) return err;
      if (base::Error err = resolvectl({"default-route", tun.name, "true"})) return err;
    }
    return resolvectl({"dns", tun.name, server.String()});
  }

  base::Error addDNSServer(const Link& tun, const base::IPAddr& server, int) override {
    dns_.push_back(server);
    if (!resolved_) return installResolvConf(opts_.resolvConfPath, tun.name, dns_);
    std::vector<std::string> args = {"dns", tun.name};
    for (const base::IPAddr& s : dns_) args.push_back(s.String());
    return resolvectl(args);
  }

  // Linux has no interface metric: the tunnel routes carry metric 1 themselves and
  // resolved's default-route setting already prefers the tunnel's DNS.
  base::Error setInterfaceMetric(const Link&) override { return {}; }

  base::Error addTunnelRoute(const Link& tun, const std::string& prefix) override {
    return ipCmd({"route", "add", prefix, "dev", tun.name, "metric", "1"});
  }

  // Repeating the metric keeps the delete from matching a route to the same prefix that someone
  // else installed with another metric.
  base::Error deleteTunnelRoute(const Link& tun, const std::string& prefix) override {
    return ipCmd({"route", "del", prefix, "dev", tun.name, "metric", "1"});
  }

  // `ip route get` answers with the route the kernel would take now (policy rules and
  // all); without a gateway, the device's addresses tell its own network from a
  // point-to-point uplink.
  base::Result<hostRoute> routeTo(const base::IPAddr& dst) override {
    base::IPAddr a = dst.Is4In6() ? dst.Unmap() : dst;
    base::Result<std::string> out = opts_.run("ip", {"-j", "route", "get", a.String()});
    if (!out) return base::Fail(out.error());
    // With exceptions switched off, text that is not JSON comes back as a discarded value, which
    // the next test reports as an error together with an empty array.
    nlohmann::json routes = nlohmann::json::parse(*out, nullptr, false);
    if (routes.is_discarded() || !routes.is_array() || routes.empty() || !routes[0].is_object()) {
      return base::Fail(base::Errorf("unreadable route {:?}", base::trimSpace(*out)));
    }
    const nlohmann::json& r = routes[0];
    std::string dev = r.value("dev", "");
    hostRoute h;
    // if_nametoindex gives 0 for a device that has vanished since the lookup, the same value used
    // for a missing name, so one test below covers both.
    h.ifIndex = dev.empty() ? 0 : static_cast<int>(::if_nametoindex(dev.c_str()));
    if (h.ifIndex <= 0) return base::Fail(base::Errorf("route to {} names no interface: {}", a, base::trimSpace(*out)));
    if (r.value("type", "") == "local") {
      h.onLink = true;  // the host's own address
      return h;
    }
    if (r.contains("gateway") && r["gateway"].is_string()) {
      base::Result<base::IPAddr> hop = base::IPAddr::Parse(r["gateway"].get<std::string>());
      if (!hop) return base::Fail(base::Errorf("unreadable route {:?}", base::trimSpace(*out)));
      h.nextHop = *hop;
      return h;
    }
    base::Result<std::string> addrs = opts_.run("ip", {"-j", "address", "show", "dev", dev});
    if (!addrs) return base::Fail(addrs.error());
    h.onLink = onLinkOf(*addrs, a);
    return h;
  }

  base::Result<std::vector<connectedNet>> connectedNetworks() override {
    base::Result<std::string> out = opts_.run("ip", {"-j", "address", "show"});
    if (!out) return base::Fail(out.error());
    return connectedNetsOf(*out);
  }

  // Without a valid next hop the route goes straight through the interface, as in "ip route add
  // 2001:db8::7/128 dev lo metric 1". An index that no longer names an interface fails before any
  // command runs.
  base::Error pinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop,
                           int ifIndex) override {
    std::vector<std::string> args = {"route", "add", hostPrefix(dst)};
    if (nextHop.valid()) args.insert(args.end(), {"via", nextHop.String()});
    if (base::Error err = appendDev(args, ifIndex)) return err;
    args.insert(args.end(), {"metric", "1"});
    return ipCmd(args);
  }

  base::Error unpinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop,
                             int ifIndex) override {
    // Prefix and next hop are enough to find the route, so this removal does not depend on the
    // interface still having a name.
    if (nextHop.valid()) return ipCmd({"route", "del", hostPrefix(dst), "via", nextHop.String()});
    // A route straight through an interface that has gone went with it.
    std::string dev = ifName(ifIndex);
    if (dev.empty()) return {};
    return ipCmd({"route", "del", hostPrefix(dst), "dev", dev, "metric", "1"});
  }

  base::Error addExclusion(const base::Prefix& net, const base::IPAddr& nextHop,
                           int ifIndex) override {
    std::vector<std::string> args = {"route", "add", net.String()};
    if (nextHop.valid()) args.insert(args.end(), {"via", nextHop.String()});
    if (base::Error err = appendDev(args, ifIndex)) return err;
    return ipCmd(args);
  }

  base::Error deleteExclusion(const base::Prefix& net, const base::IPAddr& nextHop,
                              int ifIndex) override {
    std::vector<std::string> args = {"route", "del", net.String()};
    if (nextHop.valid()) args.insert(args.end(), {"via", nextHop.String()});
    // The physical interface may be gone by now; the prefix and next hop still name it.
    if (std::string dev = ifName(ifIndex); !dev.empty()) args.insert(args.end(), {"dev", dev});
    return ipCmd(args);
  }

 private:
  base::Error ipCmd(const std::vector<std::string>& args) {
    base::Result<std::string> out = opts_.run("ip", args);
    return out ? base::Error() : out.error();
  }
  base::Error resolvectl(const std::vector<std::string>& args) {
    base::Result<std::string> out = opts_.run("resolvectl", args);
    return out ? base::Error() : out.error();
  }
  static base::Error appendDev(std::vector<std::string>& args, int ifIndex) {
    std::string dev = ifName(ifIndex);
    if (dev.empty()) return base::Errorf("no interface with index {}", ifIndex);
    args.insert(args.end(), {"dev", dev});
    return {};
  }

  LinuxRouterOptions opts_;
  std::vector<base::IPAddr> dns_;
  bool resolved_ = false;
};

}  // namespace

std::vector<connectedNet> connectedNetsOf(std::string_view addrJSON) {
  std::vector<connectedNet> nets;
  nlohmann::json links = nlohmann::json::parse(addrJSON, nullptr, false);
  if (links.is_discarded() || !links.is_array()) return nets;
  for (const nlohmann::json& l : links) {
    if (!l.is_object() || !l.contains("addr_info") || !l["addr_info"].is_array()) continue;
    int index = l.contains("ifindex") && l["ifindex"].is_number_integer() ? l["ifindex"].get<int>() : 0;
    for (const nlohmann::json& a : l["addr_info"]) {
      if (!a.is_object() || a.value("scope", "") != "global") continue;
      if (!a.contains("prefixlen") || !a["prefixlen"].is_number_integer()) continue;
      // On a point-to-point link the prefix belongs to the peer's address.
      std::string key = a.contains("address") ? "address" : "local";
      if (!a.contains(key) || !a[key].is_string()) continue;
      base::Result<base::IPAddr> ip = base::IPAddr::Parse(a[key].get<std::string>());
      if (!ip) continue;
      if (base::Result<base::Prefix> p = base::Prefix::Make(*ip, a["prefixlen"].get<int>())) {
        nets.push_back(connectedNet{p->Masked(), index});
      }
    }
  }
  return nets;
}

bool onLinkOf(std::string_view addrJSON, const base::IPAddr& dst) {
  nlohmann::json links = nlohmann::json::parse(addrJSON, nullptr, false);
  if (links.is_discarded() || !links.is_array()) return false;
  for (const nlohmann::json& l : links) {
    if (!l.is_object() || !l.contains("addr_info") || !l["addr_info"].is_array()) continue;
    for (const nlohmann::json& a : l["addr_info"]) {
      if (!a.is_object() || !a.contains("prefixlen") || !a["prefixlen"].is_number_integer()) continue;
      // On a point-to-point link the prefix belongs to the peer's address.
      std::string key = a.contains("address") ? "address" : "local";
      if (!a.contains(key) || !a[key].is_string()) continue;
      base::Result<base::IPAddr> ip = base::IPAddr::Parse(a[key].get<std::string>());
      if (!ip) continue;
      base::Result<base::Prefix> p = base::Prefix::Make(*ip, a["prefixlen"].get<int>());
      if (p && p->Masked().Contains(dst)) return true;
    }
  }
  return false;
}

std::shared_ptr<RouterOps> NewLinuxRouterOps(LinuxRouterOptions opts) {
  return std::make_shared<linuxRouterOps>(std::move(opts));
}

// Empty options select the real command runner, the socket probe and /etc/resolv.conf, so calling
// this may already restore the host's resolver file.
std::shared_ptr<RouterOps> NewPlatformRouterOps() { return NewLinuxRouterOps({}); }

}  // namespace kestrune::dataplane
