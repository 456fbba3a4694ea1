// Fakes of the engine session and the router's operations, shared by the shell's tests:
// they journal what they do so that a test can check what ran and in which order.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"

namespace kestrune::app::testing {

// Everything the fakes do, in order, so tests can check the clean-up order.
struct Journal {
  // Guards lines, since the fakes may write from one thread while a test reads from another.
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  // Returns a copy, so the test can examine it while the fakes go on writing.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// A session whose end is decided by the test: Wait blocks until end() is called or the context is
// done. Close only writes to the journal and does not release a waiting Wait. The journal is held
// by reference and must outlive the session.
class FakeSession : public client::Session {
 public:
  explicit FakeSession(Journal& j) : j_(j) {}
  base::Error Wait(const base::Context& ctx) override {
    std::unique_lock lk(mu_);
    while (!ended_ && !ctx.Done()) {
      // The lock is released during the pause so that end() and Roam() can take it. Polling every
      // 5 ms means an end is noticed after roughly that time.
      lk.unlock();
      ctx.WaitFor(std::chrono::milliseconds(5));
      lk.lock();
    }
    // When the session has ended and the context is done as well, the session's own result wins.
    if (ended_) return endErr_;
    return ctx.Err();
  }
  base::Error Close() override {
    j_.add("close session");
    return {};
  }
  base::Error Roam() override {
    // Journalled before the result is known, so a roam that fails leaves its line too.
    j_.add("roam");
    std::lock_guard lk(mu_);
    return roamErr_;
  }
  // The error applies to each later Roam until replaced; an empty error makes roaming succeed
  // again.
  void failRoam(base::Error e) {
    std::lock_guard lk(mu_);
    roamErr_ = std::move(e);
  }
  // Without an argument Wait returns an empty error, an end without failure. The end is permanent:
  // a later Wait returns at once.
  void end(base::Error e = {}) {
    std::lock_guard lk(mu_);
    ended_ = true;
    endErr_ = std::move(e);
  }

 private:
  Journal& j_;
  std::mutex mu_;
  bool ended_ = false;
  base::Error endErr_;
  base::Error roamErr_;
};

// Router operations that touch nothing on the machine. Address, DNS, pin and unpin calls are
// journalled; the others succeed without a trace, so a test cannot see them in the journal. The
// journal must outlive this object.
class FakeOps : public dataplane::RouterOps {
 public:
  explicit FakeOps(Journal& j, bool failRoute = false) : j_(j), failRoute_(failRoute) {}
  base::Result<int> interfaceIndex(const std::string&) override { return 7; }
  base::Error setIPv4Address(const dataplane::Link&, const base::IPAddr& ip, const base::IPAddr& m) override {
    j_.add("address " + ip.String() + " " + m.String());
    return {};
  }
  base::Error addIPv6Address(const dataplane::Link&, const base::IPAddr&, int) override { return {}; }
  base::Error setDNSServer(const dataplane::Link&, const base::IPAddr& s, bool) override {
    j_.add("dns " + s.String());
    return {};
  }
  base::Error addDNSServer(const dataplane::Link&, const base::IPAddr&, int) override { return {}; }
  base::Error setInterfaceMetric(const dataplane::Link&) override { return {}; }
  base::Error addTunnelRoute(const dataplane::Link&, const std::string&) override { return {}; }
  base::Error deleteTunnelRoute(const dataplane::Link&, const std::string&) override { return {}; }
  // Gives the same route for every destination, so results do not depend on the network of the
  // machine running the tests.
  base::Result<dataplane::hostRoute> routeTo(const base::IPAddr&) override {
    return dataplane::hostRoute{*base::IPAddr::Parse("172.31.0.1"), 2, false};
  }
  base::Error pinHostRoute(const base::IPAddr& d, const base::IPAddr&, int) override {
    // A refused pin returns before the journal line, so "pin" lines stand for successful pins
    // only. The other operations still succeed.
    if (failRoute_) return errors::New("route add: refused");
    j_.add("pin " + d.String());
    return {};
  }
  base::Error unpinHostRoute(const base::IPAddr& d, const base::IPAddr&, int) override {
    j_.add("unpin " + d.String());
    return {};
  }
  base::Error addExclusion(const base::Prefix&, const base::IPAddr&, int) override { return {}; }
  base::Error deleteExclusion(const base::Prefix&, const base::IPAddr&, int) override { return {}; }

 private:
  Journal& j_;
  bool failRoute_;
};

// A tunnel result without a netmask unless asked for one.
inline client::Result result(bool withMask) {
  client::Result r;
  r.TUNName = "Kestrune";
  r.AssignedIP = base::IPAddr::V4(10, 20, 30, 201);
  if (withMask) r.Netmask = base::MaskV4(16);
  r.Gateway = base::IPAddr::V4(198, 51, 100, 1);
  r.DNS = {base::IPAddr::V4(10, 20, 30, 1)};
  return r;
}

}  // namespace kestrune::app::testing
