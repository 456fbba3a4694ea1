// The Linux router operations against a real TUN in a namespace of the test's own, with a
// veth pair as the "physical" network and its default route.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/ranges.h>

#include "engine/dataplane/client_router_linux.h"
#include "engine/dataplane/netns_test_util.h"
#include "engine/dataplane/resolv_conf_linux.h"
#include "engine/dataplane/tun.h"

namespace kestrune::dataplane {
namespace {

base::IPAddr ipOf(std::string_view s) { return *base::IPAddr::Parse(s); }
base::Prefix net(std::string_view s) { return *base::Prefix::Parse(s); }

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

class RouterIntegration : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The physical side: vA with a gateway 192.0.2.1 behind it.
    sh("ip", {"link", "add", "vA", "type", "veth", "peer", "name", "vB"});
    sh("ip", {"link", "set", "vA", "up"});
    sh("ip", {"link", "set", "vB", "up"});
    sh("ip", {"address", "add", "192.0.2.2/24", "dev", "vA"});
    sh("ip", {"route", "add", "default", "via", "192.0.2.1", "dev", "vA"});
    base::Result<std::unique_ptr<TUN>> t = OpenTUN("ktun0");
    ASSERT_TRUE(t) << t.error().message();
    tun = std::move(*t);

    char d[] = "/tmp/kestrune-dpi-XXXXXX";
    dir = ::mkdtemp(d);
    resolvConf = dir + "/resolv.conf";
    std::ofstream(resolvConf) << "nameserver 192.0.2.53\nsearch example.net\n";
    ops = NewLinuxRouterOptions();
  }
  void TearDown() override {
    if (tun) (void)tun->Close();
    if (!dir.empty()) std::filesystem::remove_all(dir);
    NetnsTest::TearDown();
  }

  std::shared_ptr<RouterOps> NewLinuxRouterOptions() {
    LinuxRouterOptions o;
    o.run = [this](const std::string& p, const std::vector<std::string>& a) {
      std::string line = p;
      for (const std::string& x : a) line += " " + x;
      commands.push_back(line);
      return base::runCmd(p, a);
    };
    o.resolvConfPath = resolvConf;
    o.resolvedRunning = [] { return false; };
    return NewLinuxRouterOps(std::move(o));
  }

  // "dst dev [via] [metric]" of every IPv4 route in the main table, sorted.
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (const nlohmann::json& r : ipJSON({"-4", "route", "show"})) {
      std::string s = r.value("dst", "") + " dev " + r.value("dev", "");
      if (r.contains("gateway")) s += " via " + r["gateway"].get<std::string>();
      if (r.contains("metric")) s += " metric " + std::to_string(r["metric"].get<int>());
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The same for the IPv6 routes of the main table, leaving out link-local and multicast.
  std::vector<std::string> routes6() {
    std::vector<std::string> out;
    for (const nlohmann::json& r : ipJSON({"-6", "route", "show"})) {
      std::string dst = r.value("dst", "");
      if (dst.rfind("fe80:", 0) == 0 || dst.rfind("ff00:", 0) == 0) continue;
      std::string s = dst + " dev " + r.value("dev", "");
      if (r.contains("gateway")) s += " via " + r["gateway"].get<std::string>();
      if (r.contains("metric") && r["metric"].get<int>() != 1024 && r["metric"].get<int>() != 256) {
        s += " metric " + std::to_string(r["metric"].get<int>());
      }
      out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<TUN> tun;
  std::string dir, resolvConf;
  std::vector<std::string> commands;
  std::shared_ptr<RouterOps> ops;
};

TEST_F(RouterIntegration, AppliesAndRevertsOnARealAdapter) {
  const std::string before = readFile(resolvConf);
  ClientRouter r(ops);
  r.TUNName = tun->Name();
  r.IP = ipOf("10.20.30.201");
  r.Netmask = ipOf("255.255.255.0");
  r.IP6 = ipOf("2001:db8:1::5");
  r.Server = ipOf("198.51.100.7");
  r.DNS = {ipOf("2001:db8::53"), ipOf("10.20.30.1"), ipOf("10.20.30.2")};
  r.Routes = {net("172.16.0.0/12"), net("10.20.30.0/24")};
  r.Exclude = {net("203.0.113.0/24")};
  base::Error err = r.Apply();
  ASSERT_FALSE(err) << err.message();

  nlohmann::json addrs = ipJSON({"address", "show", "dev", "ktun0"});
  std::vector<std::string> got;
  for (const nlohmann::json& a : addrs[0]["addr_info"]) {
    if (a.value("scope", "") == "global") {
      got.push_back(a["local"].get<std::string>() + "/" + std::to_string(a["prefixlen"].get<int>()));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"10.20.30.201/24", "2001:db8:1::5/64"}));
  EXPECT_EQ(routes(), (std::vector<std::string>{
                          "10.20.30.0/24 dev ktun0",  // the connected net only, no second route
                          "172.16.0.0/12 dev ktun0 metric 1",
                          "192.0.2.0/24 dev vA",
                          "198.51.100.7 dev vA via 192.0.2.1 metric 1",
                          "203.0.113.0/24 dev vA via 192.0.2.1",
                          "default dev vA via 192.0.2.1",
                      }));
  std::string conf = readFile(resolvConf);
  EXPECT_NE(conf.find("nameserver 10.20.30.1\nnameserver 10.20.30.2\nsearch example.net\n"),
            std::string::npos)
      << conf;

  commands.clear();
  err = r.Revert();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(commands.size(), 3u);
  EXPECT_EQ(routes(), (std::vector<std::string>{"10.20.30.0/24 dev ktun0", "192.0.2.0/24 dev vA",
                                                "default dev vA via 192.0.2.1"}));
  commands.clear();
  EXPECT_FALSE(r.Revert());
  EXPECT_TRUE(commands.empty());

  // DNS belongs to the adapter: closing it puts the resolver file back.
  EXPECT_EQ(readFile(resolvConf), conf);
  ASSERT_FALSE(tun->Close());
  EXPECT_EQ(readFile(resolvConf), before);
}

TEST_F(RouterIntegration, RevertAfterAFailureHalfWayRemovesExactlyWhatWasInstalled) {
  // Someone else's 128.0.0.0/1 with the same metric makes the second half-route fail.
  sh("ip", {"route", "add", "128.0.0.0/1", "via", "192.0.2.1", "dev", "vA", "metric", "1"});
  const std::vector<std::string> before = routes();
  ClientRouter r(ops);
  r.TUNName = tun->Name();
  r.Server = ipOf("198.51.100.7");
  r.DefaultRoute = true;
  r.Routes = {net("172.16.0.0/12")};
  r.Exclude = {net("203.0.113.0/24")};
  base::Error err = r.Apply();
  EXPECT_EQ(err.message(),
            "route 128.0.0.0/1: ip route add 128.0.0.0/1 dev ktun0 metric 1: exit status 2: "
            "RTNETLINK answers: File exists");
  EXPECT_NE(std::find(routes().begin(), routes().end(), "0.0.0.0/1 dev ktun0 metric 1"),
            routes().end());

  commands.clear();
  err = r.Revert();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(commands, (std::vector<std::string>{"ip route del 0.0.0.0/1 dev ktun0 metric 1",
                                                "ip route del 198.51.100.7/32 via 192.0.2.1"}));
  EXPECT_EQ(routes(), before);
  commands.clear();
  EXPECT_FALSE(r.Revert());
  EXPECT_TRUE(commands.empty());
}

// The uplinks a new user meets: the VPN gateway on the client's own link with no default
// route, a point-to-point default route without a next hop, an IPv6 server with IPv6-only
// DNS, and no route to the server at all.
TEST_F(RouterIntegration, ServerPinnedAlongThePathTheSystemUses) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> setup;  // ip commands after the default route is gone
    const char* server;
    std::vector<base::IPAddr> dns;
    const char* err;                 // prefix of the error; empty: success
    const char* pinned;              // the pinned route in `routes()` form (IPv4) or ip -6 form; empty: none
  };
  const Case kCases[] = {
      {"gateway on the client's own link, no default route", {}, "192.0.2.1", {ipOf("10.20.30.1")}, "", ""},
      {"point-to-point default route", {{"route", "add", "default", "dev", "vA"}}, "198.51.100.7", {}, "",
       "198.51.100.7 dev vA metric 1"},
      {"IPv6 server and IPv6-only DNS",
       {{"-6", "address", "add", "2001:db8:f::2/64", "dev", "vA", "nodad"},
        {"-6", "route", "add", "default", "via", "2001:db8:f::1", "dev", "vA"}},
       "2001:db8:99::7", {ipOf("2001:db8::53")}, "", "2001:db8:99::7 dev vA via 2001:db8:f::1 metric 1"},
      {"no route to the server", {}, "198.51.100.7", {},
       "pin route to server 198.51.100.7: find route: ip -j route get 198.51.100.7: exit status 2: ", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    while (base::runCmd("ip", {"route", "del", "default"})) {
    }
    while (base::runCmd("ip", {"-6", "route", "del", "default"})) {
    }
    for (const auto& args : c.setup) sh("ip", args);
    sh("ip", {"-4", "address", "flush", "dev", tun->Name()});  // the last case's address and its subnet
    const std::vector<std::string> before4 = routes(), before6 = routes6();
    ClientRouter r(ops);
    r.TUNName = tun->Name();
    r.IP = ipOf("10.20.30.201");
    r.Netmask = ipOf("255.255.255.0");
    r.Server = ipOf(c.server);
    r.DNS = c.dns;
    // The gateway lets everything in: a DNS server outside the inner network gets a host
    // route into the tunnel, which is not what this test looks at.
    r.Selectors = {*base::Prefix::Parse("0.0.0.0/0"), *base::Prefix::Parse("::/0")};
    base::Error err = r.Apply();
    if (*c.err) {
      EXPECT_EQ(err.message().rfind(c.err, 0), 0u) << err.message();
    } else {
      EXPECT_FALSE(err) << err.message();
    }
    std::vector<std::string> now = ipOf(c.server).Is4() ? routes() : routes6();
    std::vector<std::string> was = ipOf(c.server).Is4() ? before4 : before6;
    std::erase(now, "10.20.30.0/24 dev ktun0");  // the adapter's own subnet
    for (const base::IPAddr& d : c.dns) std::erase(now, d.String() + " dev ktun0 metric 1");
    if (*c.pinned) {
      EXPECT_NE(std::find(now.begin(), now.end(), c.pinned), now.end()) << fmt::format("{}", fmt::join(now, "; "));
      EXPECT_EQ(now.size(), was.size() + 1);
    } else {
      EXPECT_EQ(now, was);
    }
    for (const base::IPAddr& d : c.dns) {
      EXPECT_NE(readFile(resolvConf).find("nameserver " + d.String() + "\n"), std::string::npos) << readFile(resolvConf);
    }
    EXPECT_FALSE(r.Revert());
    sh("ip", {"-4", "address", "flush", "dev", tun->Name()});  // the adapter's own settings stay until it closes
    EXPECT_EQ(routes(), before4);
    EXPECT_EQ(routes6(), before6);
    for (const auto& args : c.setup) {
      if (args[0] == "-6" && args[1] == "address") {
        sh("ip", {"-6", "address", "del", args[3], "dev", "vA"});
      }
    }
    (void)restoreResolvConf(tun->Name());
  }
}

// A default route through the adapter that is better than the physical one (someone else
// put it there) means the system would send the server's own traffic into the tunnel:
// Apply says so rather than guess at another path.
TEST_F(RouterIntegration, ServerRoutedIntoTheTunnelIsRefused) {
  sh("ip", {"route", "del", "default"});
  sh("ip", {"route", "add", "default", "via", "192.0.2.1", "dev", "vA", "metric", "50"});
  sh("ip", {"route", "add", "default", "via", "10.99.0.1", "dev", "ktun0", "onlink", "metric", "0"});
  const std::vector<std::string> before = routes();
  ClientRouter r(ops);
  r.TUNName = tun->Name();
  r.Server = ipOf("198.51.100.7");
  EXPECT_EQ(r.Apply().message(), "pin route to server 198.51.100.7: the system routes it through the tunnel adapter");
  EXPECT_EQ(routes(), before);
  EXPECT_FALSE(r.Revert());
}

TEST_F(RouterIntegration, AdapterThatNeverAppearsInstallsNothing) {
  ClientRouter r(ops);
  r.TUNName = "ktmissing";
  r.IP = ipOf("10.20.30.201");
  r.Netmask = ipOf("255.255.255.0");
  r.Server = ipOf("198.51.100.7");
  r.interfaceTimeout = std::chrono::milliseconds(600);
  EXPECT_EQ(r.Apply().message(), "adapter \"ktmissing\" did not appear");
  EXPECT_TRUE(commands.empty());
  EXPECT_FALSE(r.Revert());
  EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace kestrune::dataplane
