/*
 * Checks the Linux operations against a recorder that takes the place of ip and resolvectl, so
 * command lines are compared as text and the host's addresses and routes stay as they are.
 * Interface names and indexes are still looked up in the kernel, which is why lo serves wherever
 * an index must be real. The resolver tests work on real files in a temporary directory and follow
 * one through install, restore and recovery. A crash is imitated by dropping what the process
 * remembers while the backup file next to the resolver file stays on disk.
 */
#include "engine/dataplane/client_router_linux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/dataplane/resolv_conf_linux.h"

namespace kestrune::dataplane {
namespace {

using ::testing::ElementsAre;

// For valid literals only, because the parse result is dereferenced without a test.
base::IPAddr ipOf(std::string_view s) { return *base::IPAddr::Parse(s); }

// Records every command line and answers those it has an output for.
struct recorder {
  std::vector<std::string> lines;
  std::map<std::string, base::Result<std::string>> answers;
  // The returned function keeps a pointer to this recorder, so the recorder has to outlive the
  // operations built on it and must not be moved; the tests declare it first. A command without a
  // prepared answer succeeds with empty output, which is enough where only success matters.
  base::CommandRunner runner() {
    return [this](const std::string& prog, const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string line = prog;
      // Arguments are joined with single spaces, and the same text is the key into answers, so a
      // prepared key has to match the command line exactly.
      for (const std::string& a : args) line += " " + a;
      lines.push_back(line);
      if (auto it = answers.find(line); it != answers.end()) return it->second;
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
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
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
  // kt0 need not exist, since its name only goes into the command text. The index of lo must be
  // real, because the pin and exclusion methods turn it back into a device name.
  int lo = static_cast<int>(::if_nametoindex("lo"));
  ASSERT_GT(lo, 0);
  EXPECT_FALSE(ops->setIPv4Address(tun, ipOf("10.20.30.201"), ipOf("::ffff:255.255.255.0")));
  EXPECT_FALSE(ops->addIPv6Address(tun, ipOf("2001:db8::5"), 64));
  EXPECT_FALSE(ops->setInterfaceMetric(tun));
  EXPECT_FALSE(ops->addTunnelRoute(tun, "0.0.0.0/1"));
  EXPECT_FALSE(ops->deleteTunnelRoute(tun, "0.0.0.0/1"));
  EXPECT_FALSE(ops->pinHostRoute(ipOf("198.51.100.7"), ipOf("192.0.2.1"), lo));
  EXPECT_FALSE(ops->unpinHostRoute(ipOf("198.51.100.7"), ipOf("192.0.2.1"), lo));
  EXPECT_FALSE(ops->pinHostRoute(ipOf("2001:db8::7"), base::IPAddr(), lo));  // straight through the link
  EXPECT_FALSE(ops->unpinHostRoute(ipOf("2001:db8::7"), base::IPAddr(), lo));
  EXPECT_FALSE(ops->unpinHostRoute(ipOf("2001:db8::7"), base::IPAddr(), 0));  // its link is gone: nothing to do
  EXPECT_FALSE(ops->addExclusion(*base::Prefix::Parse("203.0.113.0/24"), ipOf("192.0.2.1"), lo));
  EXPECT_FALSE(ops->deleteExclusion(*base::Prefix::Parse("203.0.113.0/24"), ipOf("192.0.2.1"), lo));
  // Twelve calls give eleven lines: setting the IPv4 address runs two commands, while the metric
  // step and the unpin with index 0 run none. The IPv4-mapped mask comes out as /24.
  EXPECT_THAT(rec.lines,
              ElementsAre("ip -4 address flush dev kt0", "ip address add 10.20.30.201/24 dev kt0",
                          "ip -6 address add 2001:db8::5/64 dev kt0",
                          "ip route add 0.0.0.0/1 dev kt0 metric 1",
                          "ip route del 0.0.0.0/1 dev kt0 metric 1",
                          "ip route add 198.51.100.7/32 via 192.0.2.1 dev lo metric 1",
                          "ip route del 198.51.100.7/32 via 192.0.2.1",
                          "ip route add 2001:db8::7/128 dev lo metric 1",
                          "ip route del 2001:db8::7/128 dev lo metric 1",
                          "ip route add 203.0.113.0/24 via 192.0.2.1 dev lo",
                          "ip route del 203.0.113.0/24 via 192.0.2.1 dev lo"));
}

TEST(LinuxRouterOps, RejectsAMaskThatIsNotOneRun) {
  recorder rec;
  // The constructor runs the recovery on this path, so the test names a place without a resolver
  // file and keeps the host's own file out of it.
  auto ops = NewLinuxRouterOps({rec.runner(), "/nonexistent/resolv.conf", [] { return false; }});
  base::Error err = ops->setIPv4Address({"kt0", 9}, ipOf("10.0.0.1"), ipOf("255.0.255.0"));
  EXPECT_EQ(err.message(), "netmask 255.0.255.0 is not a prefix mask");
  // The empty list shows that the mask is refused before the flush, which would already have
  // removed the adapter's old address.
  EXPECT_TRUE(rec.lines.empty());
}

TEST(LinuxRouterOps, ResolvedGetsRoutingDomainAndDefaultRouteBeforeServers) {
  struct Case {
    bool defaultRoute;
    std::vector<std::string> lines;
  };
  // The second resolvectl dns line names both servers because each such command replaces the list.
  // Without the default route the domain and default-route commands are absent, and only the
  // servers are set.
  const Case kCases[] = {
      {true,
       {"resolvectl domain kt0 ~.", "resolvectl default-route kt0 true", "resolvectl dns kt0 10.0.0.53",
        "resolvectl dns kt0 10.0.0.53 10.0.0.54"}},
      {false, {"resolvectl dns kt0 10.0.0.53", "resolvectl dns kt0 10.0.0.53 10.0.0.54"}},
  };
  for (const Case& c : kCases) {
    recorder rec;
    auto ops = NewLinuxRouterOps({rec.runner(), "/nonexistent/resolv.conf", [] { return true; }});
    EXPECT_FALSE(ops->setDNSServer({"kt0", 9}, ipOf("10.0.0.53"), c.defaultRoute));
    EXPECT_FALSE(ops->addDNSServer({"kt0", 9}, ipOf("10.0.0.54"), 2));
    EXPECT_EQ(rec.lines, c.lines);
  }
}

// The path to a host comes from `ip route get`; without a gateway the device's own
// addresses decide between its own network and a point-to-point uplink.
TEST(LinuxRouterOps, RouteToAHost) {
  const int lo = static_cast<int>(::if_nametoindex("lo"));
  // One address answer serves all the cases: lo carries an ordinary /24 and a point-to-point
  // address with the peer 10.112.112.112. The destination and the route answer alone then decide
  // the result.
  const std::string addrs =
      R"([{"ifname":"lo","addr_info":[{"family":"inet","local":"192.168.1.20","prefixlen":24},)"
      R"({"family":"inet","local":"10.64.64.64","address":"10.112.112.112","prefixlen":32}]}])";
  struct Case {
    const char* name;
    const char* dst;
    std::string routeGet;
    std::optional<hostRoute> want;  // nullopt: error
    // These also show when the second lookup is skipped: with a gateway, for the host's own
    // address and after an unusable answer, the route alone settles the matter.
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
      {"through a gateway", "198.51.100.7",
       R"([{"dst":"198.51.100.7","gateway":"192.0.2.1","dev":"lo","prefsrc":"192.0.2.2","flags":[],"uid":0,"cache":[]}])",
       hostRoute{ipOf("192.0.2.1"), lo, false}, {"ip -j route get 198.51.100.7"}},
      {"IPv6 through a link-local router", "2001:db8::7",
       R"([{"dst":"2001:db8::7","gateway":"fe80::1","dev":"lo","metric":1024}])", hostRoute{ipOf("fe80::1"), lo, false},
       {"ip -j route get 2001:db8::7"}},
      {"own network", "192.168.1.1", R"([{"dst":"192.168.1.1","dev":"lo","prefsrc":"192.168.1.20"}])",
       hostRoute{base::IPAddr(), lo, true}, {"ip -j route get 192.168.1.1", "ip -j address show dev lo"}},
      {"the point-to-point peer itself", "10.112.112.112", R"([{"dst":"10.112.112.112","dev":"lo"}])",
       hostRoute{base::IPAddr(), lo, true}, {"ip -j route get 10.112.112.112", "ip -j address show dev lo"}},
      {"beyond a point-to-point uplink", "198.51.100.7", R"([{"dst":"198.51.100.7","dev":"lo"}])",
       hostRoute{base::IPAddr(), lo, false}, {"ip -j route get 198.51.100.7", "ip -j address show dev lo"}},
      {"the host's own address", "192.168.1.20", R"([{"type":"local","dst":"192.168.1.20","dev":"lo"}])",
       hostRoute{base::IPAddr(), lo, true}, {"ip -j route get 192.168.1.20"}},
      {"IPv4-mapped", "::ffff:198.51.100.7", R"([{"dst":"198.51.100.7","gateway":"192.0.2.1","dev":"lo"}])",
       hostRoute{ipOf("192.0.2.1"), lo, false}, {"ip -j route get 198.51.100.7"}},
      {"unknown device", "198.51.100.7", R"([{"dst":"198.51.100.7","gateway":"192.0.2.1","dev":"gone0"}])",
       std::nullopt, {"ip -j route get 198.51.100.7"}},
      {"not JSON", "198.51.100.7", "Error: something", std::nullopt, {"ip -j route get 198.51.100.7"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    recorder rec;
    base::IPAddr dst = ipOf(c.dst);
    base::IPAddr plain = dst.Is4In6() ? dst.Unmap() : dst;
    rec.answers["ip -j route get " + plain.String()] = c.routeGet;
    rec.answers["ip -j address show dev lo"] = addrs;
    auto ops = NewLinuxRouterOps({rec.runner(), "", [] { return false; }});
    base::Result<hostRoute> got = ops->routeTo(dst);
    EXPECT_EQ(rec.lines, c.lines);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->nextHop, c.want->nextHop);
    EXPECT_EQ(got->ifIndex, c.want->ifIndex);
    EXPECT_EQ(got->onLink, c.want->onLink);
  }
  {
    SCOPED_TRACE("lookup fails");
    recorder rec;
    rec.answers["ip -j route get 198.51.100.7"] = base::Fail(base::Error::New("ip -j route get 198.51.100.7: unreachable"));
    auto ops = NewLinuxRouterOps({rec.runner(), "", [] { return false; }});
    EXPECT_EQ(ops->routeTo(ipOf("198.51.100.7")).error().message(), "ip -j route get 198.51.100.7: unreachable");
  }
}

TEST(OnLinkOf, AddressPrefixesAndPointToPointPeers) {
  const char* json =
      R"([{"ifname":"eth0","addr_info":[{"family":"inet","local":"192.168.1.20","prefixlen":24},)"
      R"({"family":"inet6","local":"2001:db8:1::20","prefixlen":64},)"
      R"({"family":"inet","local":"10.64.64.64","address":"10.112.112.112","prefixlen":32}]}])";
  struct Case {
    const char* dst;
    bool want;
  };
  const Case kCases[] = {
      {"192.168.1.1", true},    {"192.168.2.1", false}, {"2001:db8:1::1", true}, {"2001:db8:2::1", false},
      {"10.112.112.112", true}, {"10.64.64.65", false},  // the local end's /32 is not the peer's
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dst);
    EXPECT_EQ(onLinkOf(json, ipOf(c.dst)), c.want);
  }
  EXPECT_FALSE(onLinkOf("not json", ipOf("192.168.1.1")));
}

TEST(ResolvConf, RegularFileComesBackExactly) {
  tempDir dir;
  std::string path = dir.path + "/resolv.conf";
  const std::string before = "# managed by hand\nnameserver 192.0.2.53\nsearch example.net\noptions edns0\n";
  std::ofstream(path) << before;
  ::chmod(path.c_str(), 0640);
  ASSERT_FALSE(installResolvConf(path, "kt-a", {ipOf("10.0.0.53")}));
  // A second install for the same link must keep the first saved original. If it saved the file as
  // it now stands, the restore below would bring back the tunnel's server instead of 192.0.2.53.
  ASSERT_FALSE(installResolvConf(path, "kt-a", {ipOf("10.0.0.53"), ipOf("10.0.0.54")}));
  std::string now = readFile(path);
  // Only the nameserver lines are exchanged; the search and options lines have to survive, or
  // short names would stop resolving while the tunnel is up.
  EXPECT_NE(now.find("nameserver 10.0.0.53\nnameserver 10.0.0.54\n"), std::string::npos) << now;
  EXPECT_NE(now.find("search example.net\noptions edns0\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("192.0.2.53"), std::string::npos) << now;
  // Another link's close leaves it alone.
  ASSERT_FALSE(restoreResolvConf("kt-b"));
  EXPECT_EQ(readFile(path), now);
  ASSERT_FALSE(restoreResolvConf("kt-a"));
  EXPECT_EQ(readFile(path), before);
  // The file was given mode 0640 before the first install, so this checks that the restore brings
  // back the permissions along with the text.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing left to restore.
  std::ofstream(path) << "changed later\n";
  // The earlier restore used up the record for kt-a. A further one succeeds quietly and must not
  // lay the old text over a later edit.
  ASSERT_FALSE(restoreResolvConf("kt-a"));
  EXPECT_EQ(readFile(path), "changed later\n");
}

TEST(ResolvConf, SymlinkIsReplacedNotFollowedAndComesBack) {
  tempDir dir;
  std::string target = dir.path + "/stub-resolv.conf";
  std::string path = dir.path + "/resolv.conf";
  std::ofstream(target) << "nameserver 127.0.0.53\noptions trust-ad\n";
  ASSERT_EQ(::symlink("stub-resolv.conf", path.c_str()), 0);
  ASSERT_FALSE(installResolvConf(path, "kt-a", {ipOf("10.0.0.53")}));
  EXPECT_EQ(readFile(target), "nameserver 127.0.0.53\noptions trust-ad\n");
  // symlink_status looks at the path itself. Plain is_regular_file would follow a link and be true
  // for the untouched symlink as well, so it could not show the replacement.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
  EXPECT_NE(readFile(path).find("options trust-ad"), std::string::npos);
  ASSERT_FALSE(restoreResolvConf("kt-a"));
  ASSERT_TRUE(std::filesystem::is_symlink(path));
  // The link comes back with its relative target as it was written, not with the resolved path
  // inside the temporary directory.
  EXPECT_EQ(std::filesystem::read_symlink(path), "stub-resolv.conf");
}

// A run that dies with the tunnel up leaves its resolver file; the next start puts the
// previous one back, unless someone has written a fresh file since or the run that wrote
// it is still alive.
TEST(ResolvConf, CrashedRunIsUndoneOnTheNextStart) {
  const std::string original = "nameserver 192.0.2.53\nsearch example.net\n";
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> afterCrash;
    bool restored;     // the original comes back
    bool backupStays;
  };
  const Case kCases[] = {
      {"file still ours", [](const std::string&) {}, true, false},
      {"rewritten since", [](const std::string& path) { std::ofstream(path) << "nameserver 203.0.113.53\n"; }, false,
       false},
      {"writer still running",
       [](const std::string& path) {
         // Puts the parent's process id into the backup. That process is normally alive while the
         // test runs, so recovery sees a writer that is still running and has to keep its hands
         // off both files.
         nlohmann::json j = nlohmann::json::parse(readFile(path + ".kestrune-backup"));
         j["pid"] = ::getppid();
         std::ofstream(path + ".kestrune-backup") << j.dump();
       },
       false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    tempDir dir;
    std::string path = dir.path + "/resolv.conf";
    std::ofstream(path) << original;
    ASSERT_FALSE(installResolvConf(path, "kt-a", {ipOf("10.0.0.53")}));
    ASSERT_TRUE(std::filesystem::exists(path + ".kestrune-backup"));
    forgetResolvConfForTest();  // the crash
    c.afterCrash(path);
    std::string before = readFile(path);
    base::Error err = RecoverResolvConf(path);
    // Recovery reports an error only when the writer still runs, which is also the only case where
    // the backup stays, so one flag serves both checks. A file rewritten since the crash is no
    // error: the new text stays and the backup goes.
    EXPECT_EQ(bool(err), c.backupStays) << err.message();
    EXPECT_EQ(readFile(path), c.restored ? original : before);
    EXPECT_EQ(std::filesystem::exists(path + ".kestrune-backup"), c.backupStays);
    EXPECT_FALSE(RecoverResolvConf(dir.path + "/none.conf"));  // nothing to recover
  }
}

TEST(ResolvConf, NextRunAfterACrashSavesTheRealOriginal) {
  tempDir dir;
  std::string target = dir.path + "/stub-resolv.conf";
  std::string path = dir.path + "/resolv.conf";
  std::ofstream(target) << "nameserver 127.0.0.53\n";
  ASSERT_EQ(::symlink("stub-resolv.conf", path.c_str()), 0);
  ASSERT_FALSE(installResolvConf(path, "kt-a", {ipOf("10.0.0.53")}));
  forgetResolvConfForTest();
  // Starting the next run through the platform operations recovers first.
  recorder rec;
  // Only the constructor matters here. It turns the path back into the symlink before kt-b
  // installs; without that, kt-b would save the file kt-a left and later restore that as the
  // original.
  auto ops = NewLinuxRouterOps({rec.runner(), path, [] { return false; }});
  ASSERT_TRUE(std::filesystem::is_symlink(path));
  ASSERT_FALSE(installResolvConf(path, "kt-b", {ipOf("10.0.0.54")}));
  ASSERT_FALSE(restoreResolvConf("kt-b"));
  ASSERT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(std::filesystem::read_symlink(path), "stub-resolv.conf");
  EXPECT_FALSE(std::filesystem::exists(path + ".kestrune-backup"));
}

// The backup a crashed run left is read back only when it says what such a run writes.
TEST(ResolvConf, BackupReadsBackOnlyWhatARunWrites) {
  // Every field has a value of its own, so one that is lost or swapped on the way through the text
  // makes the comparison below fail.
  ResolvBackup written{ResolvBackup::regular, "nameserver 192.0.2.53\n", 0640, "kt-a", 4242};
  std::optional<ResolvBackup> back = decodeResolvBackup(encodeResolvBackup(written));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, written);

  struct Case {
    const char* name;
    const char* text;
    bool read;
  };
  // The mode is written in decimal: 420 is octal 0644, and 65956 is 65536 more, so keeping only
  // the low bits would make it look like an ordinary 0644. A single hex digit is refused because
  // it is not a whole byte, and process ids have to be positive.
  const Case kCases[] = {
      {"written form", R"({"content":"6e73","kind":"regular","link":"6b74","mode":420,"pid":4242})", true},
      {"no mode, no link", R"({"content":"","kind":"absent","pid":7})", true},
      // Cut to 32 bits this is pid 1, which is always running: the file would never return.
      {"pid wider than pid_t", R"({"content":"","kind":"absent","pid":4294967297})", false},
      {"pid zero", R"({"content":"","kind":"absent","pid":0})", false},
      {"negative pid", R"({"content":"","kind":"absent","pid":-1})", false},
      {"mode beyond permission bits", R"({"content":"","kind":"regular","mode":65956,"pid":7})", false},
      {"negative mode", R"({"content":"","kind":"regular","mode":-1,"pid":7})", false},
      {"odd hex", R"({"content":"6","kind":"regular","pid":7})", false},
      {"unknown kind", R"({"content":"","kind":"fifo","pid":7})", false},
      {"not an object", R"([1,2])", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeResolvBackup(c.text).has_value(), c.read);
  }
}

// Here the original state is that no file exists, so restoring means deleting the file that was
// installed and not leaving an empty one behind.
TEST(ResolvConf, AbsentFileIsRemovedAgain) {
  tempDir dir;
  std::string path = dir.path + "/resolv.conf";
  ASSERT_FALSE(installResolvConf(path, "kt-a", {ipOf("10.0.0.53")}));
  EXPECT_TRUE(std::filesystem::exists(path));
  ASSERT_FALSE(restoreResolvConf("kt-a"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(ConnectedNetsOf, GlobalAddressesWithTheirInterfaces) {
  const char* json =
      R"([{"ifindex":1,"ifname":"lo","addr_info":[{"family":"inet","local":"127.0.0.1","prefixlen":8,"scope":"host"}]},)"
      R"({"ifindex":3,"ifname":"wlan0","addr_info":[{"family":"inet","local":"192.168.1.20","prefixlen":24,"scope":"global"},)"
      R"({"family":"inet6","local":"fe80::1","prefixlen":64,"scope":"link"},)"
      R"({"family":"inet6","local":"2001:db8:1::20","prefixlen":64,"scope":"global"}]},)"
      R"({"ifindex":7,"ifname":"ppp0","addr_info":[{"family":"inet","local":"10.64.64.64","address":"10.112.112.112",)"
      R"("prefixlen":32,"scope":"global"}]}])";
  std::vector<std::string> got;
  for (const connectedNet& c : connectedNetsOf(json)) got.push_back(c.net.String() + " if " + std::to_string(c.ifIndex));
  EXPECT_THAT(got, ::testing::ElementsAre("192.168.1.0/24 if 3", "2001:db8:1::/64 if 3", "10.112.112.112/32 if 7"));
  EXPECT_TRUE(connectedNetsOf("not json").empty());
}

}  // namespace
}  // namespace kestrune::dataplane
