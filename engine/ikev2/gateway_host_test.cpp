#include "engine/ikev2/gateway_host.h"

#include <gtest/gtest.h>

#include <map>

namespace kestrune::ikev2 {
namespace {

base::Prefix prefix(const char* s) { return *base::Prefix::Parse(s); }

TEST(GatewayAddress, FirstHostOfThePool) {
  const std::pair<const char*, const char*> kCases[] = {
      {"10.10.0.0/24", "10.10.0.1/24"},
      {"10.0.254.0/23", "10.0.254.1/23"},
      {"192.168.7.252/30", "192.168.7.253/30"},
      {"fd00:10::/64", "fd00:10::1/64"},
      {"2001:db8:0:ff00::/120", "2001:db8:0:ff00::1/120"},
  };
  for (const auto& [pool, want] : kCases) EXPECT_EQ(gatewayAddress(prefix(pool)).String(), want) << pool;
}

// Records every step; a step named in failAt fails.
class fakeOps final : public gatewayOps {
 public:
  std::vector<std::string> calls;
  std::string failAt;
  bool fwd[2] = {false, false};

  base::Error step(std::string s) {
    calls.push_back(s);
    return s == failAt ? base::Error::New("boom") : base::Error();
  }
  base::Error addAddress(const std::string& tun, const base::Prefix& a) override {
    return step("add " + a.String() + " " + tun);
  }
  base::Error removeAddress(const std::string& tun, const base::Prefix& a) override {
    return step("del " + a.String() + " " + tun);
  }
  base::Error linkUp(const std::string& tun) override { return step("up " + tun); }
  base::Result<bool> forwarding(bool v6) override {
    if (base::Error e = step(v6 ? "read fwd6" : "read fwd4")) return base::Fail(e);
    return fwd[v6];
  }
  base::Error setForwarding(bool v6, bool on) override {
    base::Error e = step(std::string(on ? "on" : "off") + (v6 ? " fwd6" : " fwd4"));
    if (!e) fwd[v6] = on;
    return e;
  }
};

TEST(GatewayHost, ApplyAndRevert) {
  struct Case {
    const char* name;
    bool v6;
    bool fwd4Before, fwd6Before;
    std::string failAt;
    std::string wantErr;
    std::vector<std::string> wantApply, wantRevert;
  };
  const Case kCases[] = {
      {"IPv4 only, forwarding off", false, false, false, "", "",
       {"add 10.10.0.1/24 gw0", "up gw0", "read fwd4", "on fwd4"},
       {"off fwd4", "del 10.10.0.1/24 gw0"}},
      {"both families, IPv4 forwarding already on", true, true, false, "", "",
       {"add 10.10.0.1/24 gw0", "add fd00::1/64 gw0", "up gw0", "read fwd4", "read fwd6", "on fwd6"},
       {"off fwd6", "del fd00::1/64 gw0", "del 10.10.0.1/24 gw0"}},
      {"both already forwarding", true, true, true, "", "",
       {"add 10.10.0.1/24 gw0", "add fd00::1/64 gw0", "up gw0", "read fwd4", "read fwd6"},
       {"del fd00::1/64 gw0", "del 10.10.0.1/24 gw0"}},
      {"IPv6 forwarding refused", true, false, false, "on fwd6",
       "gateway: turning IPv6 forwarding on: boom",
       {"add 10.10.0.1/24 gw0", "add fd00::1/64 gw0", "up gw0", "read fwd4", "on fwd4", "read fwd6", "on fwd6",
        "off fwd4", "del fd00::1/64 gw0", "del 10.10.0.1/24 gw0"},
       {}},
      {"second address refused", true, false, false, "add fd00::1/64 gw0",
       "gateway: address fd00::1/64 on gw0: boom",
       {"add 10.10.0.1/24 gw0", "add fd00::1/64 gw0", "del 10.10.0.1/24 gw0"},
       {}},
      {"adapter will not come up", false, false, false, "up gw0", "gateway: setting gw0 up: boom",
       {"add 10.10.0.1/24 gw0", "up gw0", "del 10.10.0.1/24 gw0"},
       {}},
  };
  for (const auto& c : kCases) {
    auto ops = std::make_shared<fakeOps>();
    ops->fwd[0] = c.fwd4Before;
    ops->fwd[1] = c.fwd6Before;
    ops->failAt = c.failAt;
    gatewayHost host(ops);
    std::optional<base::Prefix> a6;
    if (c.v6) a6 = prefix("fd00::1/64");
    base::Error e = host.Apply("gw0", prefix("10.10.0.1/24"), a6);
    EXPECT_EQ(e ? e.message() : "", c.wantErr) << c.name;
    EXPECT_EQ(ops->calls, c.wantApply) << c.name;
    ops->calls.clear();
    EXPECT_FALSE(host.Revert()) << c.name;
    EXPECT_EQ(ops->calls, c.wantRevert) << c.name;
    EXPECT_EQ(ops->fwd[0], c.fwd4Before) << c.name;
    EXPECT_EQ(ops->fwd[1], c.fwd6Before) << c.name;
    ops->calls.clear();
    EXPECT_FALSE(host.Revert());
    EXPECT_TRUE(ops->calls.empty()) << c.name;
  }
}

TEST(GatewayHost, RevertRunsEveryStepAndReportsTheFirstFailure) {
  auto ops = std::make_shared<fakeOps>();
  gatewayHost host(ops);
  ASSERT_FALSE(host.Apply("gw0", prefix("10.10.0.1/24"), prefix("fd00::1/64")));
  ops->calls.clear();
  ops->failAt = "off fwd6";
  base::Error e = host.Revert();
  EXPECT_EQ(e.message(), "gateway: turning IPv6 forwarding off again: boom");
  EXPECT_EQ(ops->calls, (std::vector<std::string>{"off fwd6", "off fwd4", "del fd00::1/64 gw0", "del 10.10.0.1/24 gw0"}));
}

}  // namespace
}  // namespace kestrune::ikev2
