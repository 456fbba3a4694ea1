/*
 * Follows the local address used towards the gateway and ends the session when it can no longer be
 * kept. A watcher thread marks each reported change under a mutex; the calling thread waits for
 * the burst to settle, looks the address up again and either carries on, roams to the new address
 * or returns an error wrapping ErrNetworkChanged. Cancelling the context ends the wait with the
 * context's error.
 */
#include "engine/dataplane/netwatch.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/udp.h"

namespace kestrune::dataplane {

const base::Error ErrNetworkChanged = base::Error::New("network changed");

base::Result<base::IPAddr> LocalAddrTowards(const base::IPAddr& remote) {
  // Connecting a datagram socket runs the route lookup and fixes the source address
  // without a packet leaving. The port is immaterial.
  auto s = base::UDPSocket::Dial(base::AddrPort{remote, 4500});
  if (!s) return base::Fail(s.error());
  base::IPAddr local = (*s)->LocalAddr().addr;
  (*s)->Close();
  if (!local.valid() || local.IsUnspecified()) return base::Fail(base::Errorf("no local address towards {}", remote.String()));
  return local;
}

namespace {

base::Error changed(std::string why) { return base::Error::Wrapping(std::move(why), {ErrNetworkChanged}); }

}  // namespace

base::Error FollowNetwork(const base::Context& ctx, const FollowOptions& o) {
  std::mutex mu;
  std::condition_variable cv;
  bool dirty = false;
  base::Clock::time_point last{};

  // Named copies, not a structured binding: clang 14 (the fuzz build) cannot capture one.
  auto cancellable = base::WithCancel(ctx);
  base::Context wctx = cancellable.first;
  base::CancelFunc stopWatch = cancellable.second;
  // Uses this function's locals by reference, so the thread must be joined before any return.
  std::thread watcher([&, wctx = wctx] {
    base::Error e = o.watch(wctx, [&] {
      std::lock_guard lk(mu);
      dirty = true;
      last = base::Clock::now();
      cv.notify_all();
    });
    // A failed watch does not end the session: the loop below just sees no further changes and
    // waits for ctx.
    if (e && !wctx.Done()) o.log.Warn("Cannot follow network changes; the tunnel stays on its address", {{"err", e}});
  });
  // Taking mu before notifying keeps a cancellation from slipping in between the waiter's check
  // and its sleep.
  base::Registration wake = ctx.OnDone([&] {
    std::lock_guard lk(mu);
    cv.notify_all();
  });
  // Every return goes through here. Call it without mu held: the watcher may need mu in its
  // callback, and join would then never finish.
  auto finish = [&](base::Error e) {
    wake.Stop();
    stopWatch();
    watcher.join();
    return e;
  };

  base::IPAddr local = o.local;
  for (;;) {
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return ctx.Done() || dirty; });
      if (ctx.Done()) {
        lk.unlock();
        return finish(ctx.Err());
      }
      // Let the burst end: look only once nothing has changed for `settle`, or after five
      // times that when the changes do not stop.
      auto latest = base::Clock::now() + 5 * o.settle;
      // With a settle of 1 s, changes at 0, 0.6 and 1.2 s lead to a look at 2.2 s; changes that
      // never pause lead to one at about 5 s.
      while (!ctx.Done() && base::Clock::now() - last < o.settle && base::Clock::now() < latest) {
        cv.wait_until(lk, std::min(last + o.settle, latest));
      }
      if (ctx.Done()) {
        lk.unlock();
        return finish(ctx.Err());
      }
      // Cleared before the lookup, so a change that arrives during it or during roam starts
      // another round.
      dirty = false;
    }

    base::Result<base::IPAddr> now = o.localFor(o.gateway);
    if (!now) {
      return finish(
          changed(fmt::format("no route to the gateway {} any more: {}", o.gateway.String(), now.error().message())));
    }
    // An address listed in o.inner does not count as a way to the gateway.
    if (std::find(o.inner.begin(), o.inner.end(), *now) != o.inner.end()) {
      return finish(changed(fmt::format("no local address reaches the gateway {} any more", o.gateway.String())));
    }
    if (*now == local) continue;
    o.log.Info("Local address towards the gateway changed", {{"from", local.String()}, {"to", now->String()}});
    base::Error moved = o.roam ? o.roam() : base::Error::New("this session cannot move");
    if (moved) {
      return finish(changed(
          fmt::format("local address changed from {} to {}: {}", local.String(), now->String(), moved.message())));
    }
    // Updated only after a successful roam, so the next change is compared with the address now in
    // use.
    local = *now;
  }
}

}  // namespace kestrune::dataplane
