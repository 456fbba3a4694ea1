#include "engine/dataplane/client_router_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/dataplane/resolv_conf_linux.h"

namespace kestrune::dataplane {
namespace {

using ::testing::ElementsAre;

base::IPAddr ip(std::string_view s) { return *base::IPAddr::Parse(s); }

struct recorder {
  std::vector<std::string> lines;
  std::string routeJSON = R"([{"dst":"default","gateway":"192.0.2.1","dev":"lo","flags":[]}])";
  base::CommandRunner runner() {
    return [this](const std::string& prog, const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string line = prog;
      for (const std::string& a : args) line += " " + a;
      lines.push_back(line);
      if (line == "ip -j -4 route show default") return routeJSON;
      return std::string();
    };
  }
};

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct tempDir {
  std::string path;
  tempDir() {
    char t[] = "/tmp/kestrune-dp-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
};

TEST(LinuxRouterOps, CommandsForEachStep) {
  recorder rec;
  tempDir dir;
  auto ops = NewLinuxRouterOps({rec.runner(), dir.path + "/resolv.conf", [] { return false; }});
  Link tun{"kt0", 9};
  int lo = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  EXPECT_FALSE(ops->setIPv4Address(tun, ip("10.20.30.201"), ip("::ffff:255.255.255.0")));
  EXPECT_FALSE(ops->addIPv6Address(tun, ip("2001:db8::5"), 64));
  EXPECT_FALSE(ops->setInterfaceMetric(tun));
  EXPECT_FALSE(ops->addTunnelRoute(tun, "0.0.0.0/1"));
  EXPECT_FALSE(ops->deleteTunnelRoute(tun, "0.0.0.0/1"));
  EXPECT_FALSE(ops->pinHostRoute(ip("198.51.100.7"), ip("192.0.2.1"), lo));
  EXPECT_FALSE(ops->unpinHostRoute(ip("198.51.100.7"), ip("192.0.2.1")));
  EXPECT_FALSE(ops->addExclusion(*base::Prefix::Parse("203.0.113.0/24"), ip("192.0.2.1"), lo));
  EXPECT_FALSE(ops->deleteExclusion(*base::Prefix::Parse("203.0.113.0/24"), ip("192.0.2.1"), lo));
  EXPECT_THAT(rec.lines,
              ElementsAre("ip -4 address flush dev kt0", "ip address add 10.20.30.201/24 dev kt0",
                          "ip -6 address add 2001:db8::5/64 dev kt0",
                          "ip route add 0.0.0.0/1 dev kt0 metric 1",
                          "ip route del 0.0.0.0/1 dev kt0 metric 1",
                          "ip route add 198.51.100.7/32 via 192.0.2.1 dev lo metric 1",
                          "ip route del 198.51.100.7/32 via 192.0.2.1",
                          "ip route add 203.0.113.0/24 via 192.0.2.1 dev lo",
                          "ip route del 203.0.113.0/24 via 192.0.2.1 dev lo"));
}

TEST(LinuxRouterOps, RejectsAMaskThatIsNotOneRun) {
  recorder rec;
  auto ops = NewLinuxRouterOps({rec.runner(), "/nonexistent/resolv.conf", [] { return false; }});
  base::Error err = ops->setIPv4Address({"kt0", 9}, ip("10.0.0.1"), ip("255.0.255.0"));
  EXPECT_EQ(err.message(), "netmask 255.0.255.0 is not a prefix mask");
  EXPECT_TRUE(rec.lines.empty());
}

TEST(LinuxRouterOps, ResolvedGetsRoutingDomainAndDefaultRouteBeforeServers) {
  struct Case {
    bool defaultRoute;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {true,
       {"resolvectl domain kt0 ~.", "resolvectl default-route kt0 true", "resolvectl dns kt0 10.0.0.53",
        "resolvectl dns kt0 10.0.0.53 10.0.0.54"}},
      {false, {"resolvectl dns kt0 10.0.0.53", "resolvectl dns kt0 10.0.0.53 10.0.0.54"}},
  };
  for (const Case& c : kCases) {
    recorder rec;
    auto ops = NewLinuxRouterOps({rec.runner(), "/nonexistent/resolv.conf", [] { return true; }});
    EXPECT_FALSE(ops->setDNSServer({"kt0", 9}, ip("10.0.0.53"), c.defaultRoute));
    EXPECT_FALSE(ops->addDNSServer({"kt0", 9}, ip("10.0.0.54"), 2));
    EXPECT_EQ(rec.lines, c.lines);
  }
}

TEST(LinuxRouterOps, DefaultRouteComesFromIPRoute) {
  recorder rec;
  auto ops = NewLinuxRouterOps({rec.runner(), "", [] { return false; }});
  base::Result<std::string> out = ops->defaultRouteText(999);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, fmt::format("192.0.2.1 {}", ::if_nametoindex("lo")));
  EXPECT_THAT(rec.lines, ElementsAre("ip -j -4 route show default"));
}

TEST(PickDefaultRoute, ChoosesTheLowestMetricPhysicalRoute) {
  auto indexOf = [](const std::string& dev) {
    if (dev == "tun0") return 5;
    if (dev == "eth0") return 2;
    if (dev == "wlan0") return 3;
    return 0;
  };
  struct Case {
    const char* name;
    const char* json;
    const char* want;  // nullptr: error
  };
  const Case kCases[] = {
      {"lowest metric wins, missing metric is 0",
       R"([{"dst":"default","gateway":"192.0.2.1","dev":"eth0","metric":600},
           {"dst":"default","gateway":"198.51.100.1","dev":"wlan0"}])",
       "198.51.100.1 3"},
      {"the tunnel and on-link routes are left out",
       R"([{"dst":"default","dev":"tun0","metric":0,"gateway":"10.0.0.1"},
           {"dst":"default","dev":"eth0","scope":"link"},
           {"dst":"default","gateway":"192.0.2.1","dev":"eth0","metric":100}])",
       "192.0.2.1 2"},
      {"multipath takes the first usable hop",
       R"([{"dst":"default","metric":50,"nexthops":[{"gateway":"10.0.0.1","dev":"tun0"},
           {"gateway":"192.0.2.9","dev":"wlan0"}]}])",
       "192.0.2.9 3"},
      {"unknown device", R"([{"dst":"default","gateway":"192.0.2.1","dev":"gone0"}])", ""},
      {"none", "[]", ""},
      {"not JSON", "Error: something", nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> out = pickDefaultRoute(c.json, 5, indexOf);
    if (!c.want) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), "unreadable route list \"Error: something\"");
      continue;
    }
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
}

TEST(ResolvConf, RegularFileComesBackExactly) {
  tempDir dir;
  std::string path = dir.path + "/resolv.conf";
  const std::string before = "# managed by hand\nnameserver 192.0.2.53\nsearch example.net\noptions edns0\n";
  std::ofstream(path) << before;
  ::chmod(path.c_str(), 0640);
  ASSERT_FALSE(installResolvConf(path, "kt-a", {ip("10.0.0.53")}));
  ASSERT_FALSE(installResolvConf(path, "kt-a", {ip("10.0.0.53"), ip("10.0.0.54")}));
  std::string now = readFile(path);
  EXPECT_NE(now.find("nameserver 10.0.0.53\nnameserver 10.0.0.54\n"), std::string::npos) << now;
  EXPECT_NE(now.find("search example.net\noptions edns0\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("192.0.2.53"), std::string::npos) << now;
  // Another link's close leaves it alone.
  ASSERT_FALSE(restoreResolvConf("kt-b"));
  EXPECT_EQ(readFile(path), now);
  ASSERT_FALSE(restoreResolvConf("kt-a"));
  EXPECT_EQ(readFile(path), before);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing left to restore.
  std::ofstream(path) << "changed later\n";
  ASSERT_FALSE(restoreResolvConf("kt-a"));
  EXPECT_EQ(readFile(path), "changed later\n");
}

TEST(ResolvConf, SymlinkIsReplacedNotFollowedAndComesBack) {
  tempDir dir;
  std::string target = dir.path + "/stub-resolv.conf";
  std::string path = dir.path + "/resolv.conf";
  std::ofstream(target) << "nameserver 127.0.0.53\noptions trust-ad\n";
  ASSERT_EQ(::symlink("stub-resolv.conf", path.c_str()), 0);
  ASSERT_FALSE(installResolvConf(path, "kt-a", {ip("10.0.0.53")}));
  EXPECT_EQ(readFile(target), "nameserver 127.0.0.53\noptions trust-ad\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_NE(readFile(path).find("options trust-ad"), std::string::npos);
  ASSERT_FALSE(restoreResolvConf("kt-a"));
  ASSERT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(std::filesystem::read_symlink(path), "stub-resolv.conf");
}

TEST(ResolvConf, AbsentFileIsRemovedAgain) {
  tempDir dir;
  std::string path = dir.path + "/resolv.conf";
  ASSERT_FALSE(installResolvConf(path, "kt-a", {ip("10.0.0.53")}));
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_FALSE(restoreResolvConf("kt-a"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

}  // namespace
}  // namespace kestrune::dataplane
