// The follower on the kernel's own netlink messages and route lookups, in a namespace of the
// test's own with a veth pair as the "physical" link.
#include <future>
#include <thread>

#include "engine/dataplane/netns_test_util.h"
#include "engine/dataplane/netwatch.h"

namespace kestrune::dataplane {
namespace {

using namespace std::chrono_literals;
const base::IPAddr kGW = *base::IPAddr::Parse("10.77.0.1");

struct NetWatchIntegration : NetnsTest {
  void link(const std::string& first) {
    sh("ip", {"link", "add", "kw0", "type", "veth", "peer", "name", "kw1"});
    sh("ip", {"link", "set", "kw0", "up"});
    sh("ip", {"link", "set", "kw1", "up"});
    sh("sysctl", {"-qw", "net.ipv4.conf.kw0.promote_secondaries=1"});
    sh("ip", {"addr", "add", first + "/24", "dev", "kw0"});
  }
};

TEST_F(NetWatchIntegration, TellsOfAddressChangesAndFindsTheSourceAddress) {
  link("10.77.0.2");
  base::Result<base::IPAddr> src = LocalAddrTowards(kGW);
  ASSERT_TRUE(src) << src.error().message();
  EXPECT_EQ(src->String(), "10.77.0.2");
  EXPECT_FALSE(LocalAddrTowards(*base::IPAddr::Parse("203.0.113.9")));  // no default route here

  std::atomic<int> changes{0};
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return WatchNetwork(ctx, [&] { changes++; }); });
  // The subscription may not be in place yet: add addresses until one is seen.
  for (int i = 10; changes.load() == 0 && i < 200; i++) {
    sh("ip", {"addr", "add", "10.78.0." + std::to_string(i) + "/32", "dev", "kw0"});
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(changes.load(), 0);
  cancel();
  EXPECT_FALSE(done.get());
}

TEST_F(NetWatchIntegration, FollowsAReplacedAddressThenEndsWhenNoneIsLeft) {
  link("10.77.0.2");
  std::atomic<int> moves{0};
  std::atomic<int> lookups{0};
  FollowOptions o;
  o.localFor = [&](const base::IPAddr& gw) {
    lookups++;
    return LocalAddrTowards(gw);
  };
  o.gateway = kGW;
  o.local = *base::IPAddr::Parse("10.77.0.2");
  o.settle = 200ms;
  o.roam = [&] {
    moves++;
    return base::Error();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return FollowNetwork(ctx, o); });
  struct Stop {
    base::CancelFunc c;
    ~Stop() { c(); }  // a failed assertion must not leave the follower running
  } stop{cancel};
  // Until the follower looks at the path, the watch may not be subscribed yet: unrelated
  // addresses on the other end of the link change nothing but wake it.
  for (int i = 10; lookups.load() == 0 && i < 80; i++) {
    sh("ip", {"addr", "add", "10.79.0." + std::to_string(i) + "/32", "dev", "kw1"});
    std::this_thread::sleep_for(300ms);
  }
  ASSERT_GT(lookups.load(), 0);

  // A renewal with a new address: the new one comes, the old one goes.
  sh("ip", {"addr", "add", "10.77.0.3/24", "dev", "kw0"});
  sh("ip", {"addr", "del", "10.77.0.2/24", "dev", "kw0"});
  auto end = std::chrono::steady_clock::now() + 20s;
  while (moves.load() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(moves.load(), 1);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);

  // The link loses its last address: the follower gives up.
  sh("ip", {"addr", "flush", "dev", "kw0"});
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  base::Error e = done.get();
  EXPECT_TRUE(errors::Is(e, ErrNetworkChanged)) << e.message();
  EXPECT_NE(e.message().find("10.77.0.1"), std::string::npos) << e.message();
  EXPECT_EQ(moves.load(), 1);
}

}  // namespace
}  // namespace kestrune::dataplane
