/*
 * Runs the watch and the source address lookup against the real Windows network stack, without
 * changing any setting.
 */
#include <gtest/gtest.h>

#include <future>

#include "engine/dataplane/netwatch.h"

namespace kestrune::dataplane {
namespace {

using namespace std::chrono_literals;

// The IP-helper subscriptions start, and cancelling ends the watch and unsubscribes.
TEST(WatchNetworkWindows, SubscribesAndStopsOnCancel) {
  // The second round subscribes anew after the first has torn everything down.
  for (int round = 0; round < 2; round++) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto done = std::async(std::launch::async, [ctx = ctx] { return WatchNetwork(ctx, [] {}); });
    // A subscription that failed would return its error within this time; still running means all
    // three were accepted.
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    cancel();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    base::Error e = done.get();
    EXPECT_FALSE(e) << e.message();
  }
}

TEST(WatchNetworkWindows, FindsTheSourceAddressTowardsLoopback) {
  base::Result<base::IPAddr> a = LocalAddrTowards(*base::IPAddr::Parse("127.0.0.1"));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->String(), "127.0.0.1");
}

}  // namespace
}  // namespace kestrune::dataplane
