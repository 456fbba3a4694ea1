/*
 * Drives FollowNetwork with a scripted network in place of the host's. Net supplies the three
 * hooks: watch hands the follower's callback to the test, localFor answers from a list, and roam
 * counts its calls. The follower runs on an async thread, so a test first waits until the callback
 * is there, then fires changes and waits on the counters. Cancelling the context ends a follower
 * that stayed.
 */
#include "engine/dataplane/netwatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace kestrune::dataplane {
namespace {

using namespace std::chrono_literals;

const base::IPAddr kGW = *base::IPAddr::Parse("198.51.100.1");
const base::IPAddr kHome = *base::IPAddr::Parse("192.168.1.20");
const base::IPAddr kCafe = *base::IPAddr::Parse("10.40.0.7");
const base::IPAddr kInner = *base::IPAddr::Parse("10.98.0.100");

// Waits (generously) for a condition another thread makes true.
template <typename F>
bool eventually(F f) {
  auto end = std::chrono::steady_clock::now() + 20s;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A network that changes when the test says so, and a session that counts its moves.
struct Net {
  // Guards changed and the reading of answers. change() holds it during the callback, so a
  // callback that itself called localFor would deadlock.
  std::mutex mu;
  std::function<void()> changed;
  std::vector<base::Result<base::IPAddr>> answers;  // what the route lookups return, in turn
  std::atomic<int> lookups{0};
  std::atomic<int> roams{0};
  // Set before the follower starts; the roam hook reads it without the lock.
  base::Error roamErr;

  FollowOptions options(std::chrono::milliseconds settle = 0ms) {
    FollowOptions o;
    o.gateway = kGW;
    o.local = kHome;
    o.inner = {kInner};
    o.settle = settle;
    o.watch = [this](const base::Context& ctx, const std::function<void()>& f) {
      {
        std::lock_guard lk(mu);
        changed = f;
      }
      // Keeps the watch open with the lock released, so that watching() and change() can take it
      // meanwhile.
      ctx.WaitFor(std::chrono::hours(1));
      std::lock_guard lk(mu);
      // Cleared under the lock before returning: no change() can still be inside the follower's
      // callback once the watch is over.
      changed = nullptr;
      return base::Error();
    };
    o.localFor = [this](const base::IPAddr& gw) -> base::Result<base::IPAddr> {
      EXPECT_EQ(gw, kGW);
      std::lock_guard lk(mu);
      size_t i = static_cast<size_t>(lookups++);
      // The last answer repeats: with three answers, a sixth lookup has i = 5 and gets index 2.
      // The list must not be empty, or at() throws.
      return answers.at(std::min(i, answers.size() - 1));
    };
    o.roam = [this] {
      roams++;
      return roamErr;
    };
    return o;
  }
  bool watching() {
    std::lock_guard lk(mu);
    return static_cast<bool>(changed);
  }
  void change() {
    std::lock_guard lk(mu);
    changed();
  }
};

TEST(FollowNetwork, EndsOrMovesTheSessionByWhereThePathNowLeavesFrom) {
  const auto noRoute = base::Fail(base::Error::New("connect: Network is unreachable"));
  struct Case {
    const char* name;
    base::Result<base::IPAddr> now;
    base::Error roamErr;
    int roams;             // moves asked for
    const char* ended;     // text of the end, or null when the session stays
  } cases[] = {
      {"same address", kHome, {}, 0, nullptr},
      {"new address, moved", kCafe, {}, 1, nullptr},
      {"new address, cannot move", kCafe, base::Error::New("ikev2: MOBIKE was not negotiated with the server"), 1,
       "local address changed from 192.168.1.20 to 10.40.0.7: ikev2: MOBIKE was not negotiated with the server"},
      {"no route", noRoute, {}, 0, "no route to the gateway 198.51.100.1 any more: connect: Network is unreachable"},
      {"only through the tunnel", kInner, {}, 0, "no local address reaches the gateway 198.51.100.1 any more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Net net;
    net.answers = {c.now};
    net.roamErr = c.roamErr;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // The temporary options live until FollowNetwork returns, and their hooks point into net,
    // which is declared before done and so outlives the thread.
    auto done = std::async(std::launch::async, [&, ctx = ctx] { return FollowNetwork(ctx, net.options()); });
    // Until the watch has stored its callback, changed is empty and calling it would throw.
    ASSERT_TRUE(eventually([&] { return net.watching(); }));
    net.change();
    ASSERT_TRUE(eventually([&] { return net.lookups.load() == 1; }));
    if (c.ended != nullptr) {
      base::Error e = done.get();
      EXPECT_TRUE(errors::Is(e, ErrNetworkChanged));
      EXPECT_EQ(e.message(), c.ended);
    } else {
      // Staying can only be seen as not ending. The lookup has already happened, so an end would
      // have to follow shortly.
      EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
      cancel();
      EXPECT_TRUE(errors::Is(done.get(), base::ErrCanceled));
    }
    // Read after done.get() in both branches, when the follower can no longer add a move.
    EXPECT_EQ(net.roams.load(), c.roams);
  }
}

TEST(FollowNetwork, AfterAMoveTheNewAddressIsHome) {
  Net net;
  // Starting from kHome, the first lookup differs, the second equals the new address, the third
  // differs again: two moves in three lookups.
  net.answers = {kCafe, kCafe, kHome};
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return FollowNetwork(ctx, net.options()); });
  ASSERT_TRUE(eventually([&] { return net.watching(); }));
  for (int want = 1; want <= 3; want++) {
    net.change();
    // Each change waits for its own lookup; fired together, they could be merged into one look at
    // the path.
    ASSERT_TRUE(eventually([&] { return net.lookups.load() == want; }));
  }
  // Home → café moves once; staying at the café does not; back home moves again.
  ASSERT_TRUE(eventually([&] { return net.roams.load() == 2; }));
  cancel();
  EXPECT_TRUE(errors::Is(done.get(), base::ErrCanceled));
  // Checked again after the follower has ended, to catch a surplus move that came after the wait
  // above.
  EXPECT_EQ(net.roams.load(), 2);
}

TEST(FollowNetwork, ABurstOfChangesIsLookedAtOnce) {
  Net net;
  net.answers = {kHome};
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The quiet time is long against the loop of calls below, so that all six fall into one burst
  // even on a slow machine.
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return FollowNetwork(ctx, net.options(1000ms)); });
  ASSERT_TRUE(eventually([&] { return net.watching(); }));
  for (int i = 0; i < 6; i++) net.change();
  ASSERT_TRUE(eventually([&] { return net.lookups.load() >= 1; }));
  // Leaves time for a second, unwanted lookup to show before the follower is stopped.
  std::this_thread::sleep_for(100ms);
  cancel();
  EXPECT_TRUE(errors::Is(done.get(), base::ErrCanceled));
  EXPECT_EQ(net.lookups.load(), 1);
}

TEST(FollowNetwork, WithoutWatchingItOnlyWaits) {
  Net net;
  FollowOptions o = net.options();
  // Fails at once, as on a host where the subscription cannot start. The follower must not pass
  // this error on: it should still be running below, and end only with the cancellation.
  o.watch = [](const base::Context&, const std::function<void()>&) { return base::Error::New("not on this host"); };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return FollowNetwork(ctx, o); });
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  cancel();
  EXPECT_TRUE(errors::Is(done.get(), base::ErrCanceled));
  EXPECT_EQ(net.lookups.load(), 0);
}

}  // namespace
}  // namespace kestrune::dataplane
