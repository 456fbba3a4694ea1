// The Linux router operations against a real TUN in a namespace of the test's own, with a
// veth pair as the "physical" network and its default route.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/dataplane/client_router_linux.h"
#include "engine/dataplane/netns_test_util.h"
#include "engine/dataplane/tun.h"

namespace kestrune::dataplane {
namespace {

base::IPAddr ip(std::string_view s) { return *base::IPAddr::Parse(s); }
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

  std::unique_ptr<TUN> tun;
  std::string dir, resolvConf;
  std::vector<std::string> commands;
  std::shared_ptr<RouterOps> ops;
};

TEST_F(RouterIntegration, AppliesAndRevertsOnARealAdapter) {
  const std::string before = readFile(resolvConf);
  ClientRouter r(ops);
  r.TUNName = tun->Name();
  r.IP = ip("10.20.30.201");
  r.Netmask = ip("255.255.255.0");
  r.IP6 = ip("2001:db8:1::5");
  r.Server = ip("198.51.100.7");
  r.DNS = {ip("2001:db8::53"), ip("10.20.30.1"), ip("10.20.30.2")};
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
  r.Server = ip("198.51.100.7");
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

TEST_F(RouterIntegration, ServerWithoutPhysicalDefaultRouteFails) {
  sh("ip", {"route", "del", "default"});
  ClientRouter r(ops);
  r.TUNName = tun->Name();
  r.Server = ip("198.51.100.7");
  EXPECT_EQ(r.Apply().message(), "pin route to server 198.51.100.7: no physical default route found");
  commands.clear();
  EXPECT_FALSE(r.Revert());
  EXPECT_TRUE(commands.empty());
}

TEST_F(RouterIntegration, DefaultRouteThroughTheTunnelIsNotTakenForThePhysicalOne) {
  // A default route via the adapter with a better metric must not be chosen.
  sh("ip", {"route", "del", "default"});
  sh("ip", {"route", "add", "default", "via", "192.0.2.1", "dev", "vA", "metric", "50"});
  sh("ip", {"route", "add", "default", "via", "10.99.0.1", "dev", "ktun0", "onlink", "metric", "0"});
  ClientRouter r(ops);
  r.TUNName = tun->Name();
  r.Server = ip("198.51.100.7");
  ASSERT_FALSE(r.Apply());
  std::vector<std::string> rs = routes();
  EXPECT_NE(std::find(rs.begin(), rs.end(), "default dev ktun0 via 10.99.0.1"), rs.end());
  EXPECT_NE(std::find(rs.begin(), rs.end(), "198.51.100.7 dev vA via 192.0.2.1 metric 1"), rs.end());
  EXPECT_FALSE(r.Revert());
}

TEST_F(RouterIntegration, AdapterThatNeverAppearsInstallsNothing) {
  ClientRouter r(ops);
  r.TUNName = "ktmissing";
  r.IP = ip("10.20.30.201");
  r.Netmask = ip("255.255.255.0");
  r.Server = ip("198.51.100.7");
  r.interfaceTimeout = std::chrono::milliseconds(600);
  EXPECT_EQ(r.Apply().message(), "adapter \"ktmissing\" did not appear");
  EXPECT_TRUE(commands.empty());
  EXPECT_FALSE(r.Revert());
  EXPECT_TRUE(commands.empty());
}

}  // namespace
}  // namespace kestrune::dataplane
