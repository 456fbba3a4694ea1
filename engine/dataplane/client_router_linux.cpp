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

bool resolvedListening() {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, "/run/systemd/resolve/io.systemd.Resolve");
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(s);
  return ok;
}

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

  base::Error deleteTunnelRoute(const Link& tun, const std::string& prefix) override {
    return ipCmd({"route", "del", prefix, "dev", tun.name, "metric", "1"});
  }

  base::Result<std::string> defaultRouteText(int tunIndex) override {
    base::Result<std::string> out = opts_.run("ip", {"-j", "-4", "route", "show", "default"});
    if (!out) return out;
    return pickDefaultRoute(*out, tunIndex, [](const std::string& dev) {
      return static_cast<int>(::if_nametoindex(dev.c_str()));
    });
  }

  base::Error pinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop,
                           int ifIndex) override {
    std::vector<std::string> args = {"route", "add", hostPrefix(dst), "via", nextHop.String()};
    if (base::Error err = appendDev(args, ifIndex)) return err;
    args.insert(args.end(), {"metric", "1"});
    return ipCmd(args);
  }

  base::Error unpinHostRoute(const base::IPAddr& dst, const base::IPAddr& nextHop) override {
    return ipCmd({"route", "del", hostPrefix(dst), "via", nextHop.String()});
  }

  base::Error addExclusion(const base::Prefix& net, const base::IPAddr& nextHop,
                           int ifIndex) override {
    std::vector<std::string> args = {"route", "add", net.String(), "via", nextHop.String()};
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

base::Result<std::string> pickDefaultRoute(std::string_view json, int tunIndex,
                                           const std::function<int(const std::string&)>& indexOf) {
  nlohmann::json routes = nlohmann::json::parse(json, nullptr, false);
  if (routes.is_discarded() || !routes.is_array()) {
    return base::Fail(base::Errorf("unreadable route list {:?}", base::trimSpace(json)));
  }
  struct candidate {
    std::string gateway;
    int index;
    int64_t metric;
  };
  std::vector<candidate> found;
  auto consider = [&](const nlohmann::json& hop, int64_t metric) {
    if (!hop.is_object() || !hop.contains("gateway") || !hop.contains("dev")) return;
    if (!hop["gateway"].is_string() || !hop["dev"].is_string()) return;
    int idx = indexOf(hop["dev"].get<std::string>());
    if (idx <= 0 || idx == tunIndex) return;
    found.push_back({hop["gateway"].get<std::string>(), idx, metric});
  };
  for (const nlohmann::json& r : routes) {
    if (!r.is_object()) continue;
    int64_t metric = r.contains("metric") && r["metric"].is_number_integer()
                         ? r["metric"].get<int64_t>()
                         : 0;
    if (r.contains("nexthops") && r["nexthops"].is_array()) {
      for (const nlohmann::json& h : r["nexthops"]) consider(h, metric);
    } else {
      consider(r, metric);
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const candidate& a, const candidate& b) { return a.metric < b.metric; });
  if (found.empty()) return std::string();
  return fmt::format("{} {}", found[0].gateway, found[0].index);
}

std::shared_ptr<RouterOps> NewLinuxRouterOps(LinuxRouterOptions opts) {
  return std::make_shared<linuxRouterOps>(std::move(opts));
}

std::shared_ptr<RouterOps> NewPlatformRouterOps() { return NewLinuxRouterOps({}); }

}  // namespace kestrune::dataplane
