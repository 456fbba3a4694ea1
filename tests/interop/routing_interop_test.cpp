// What a strongSwan gateway hands out, applied to a real client namespace: a netmask that
// would capture half the address space is refused, a DNS server outside the tunnel is
// routed into it only where the gateway's traffic selectors allow, and an inner network
// equal to the client's own link is reported while the gateway stays reachable.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/client_router_linux.h"
#include "tests/interop/gateway_fixture.h"
#include "tests/interop/routes.h"

namespace kestrune::interop {
namespace {

constexpr const char* kRoutingNet = "172.31.240";
constexpr const char* kRoutingFar = "10.98.0.2";
constexpr const char* kRoutingTun = "kztun";

class Routing : public GatewayFixture {
 protected:
  Routing()
      : GatewayFixture({.nsPrefix = "kz",
                        .ifPrefix = "z",
                        .net = kRoutingNet,
                        .farLink = "172.31.241",
                        .dirName = "routing",
                        .tunName = kRoutingTun}) {}

  base::Result<client::Dialed> dial() {
    return dialWith([](ikev2::Config& cfg) { cfg.PSK = "kestrune-test-psk"; });
  }

  // Applies the result with the Linux operations in the client namespace, the resolver file
  // in the test folder.
  base::Result<std::unique_ptr<dataplane::ClientRouter>> apply(const client::Result& r) {
    base::Result<std::unique_ptr<dataplane::ClientRouter>> out = base::Fail(errors::New("not run"));
    inside(*clNS, [&] {
      std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.99\n";
      dataplane::LinuxRouterOptions ro;
      ro.resolvConfPath = (dir / "resolv.conf").string();
      ro.resolvedRunning = [] { return false; };
      out = applyTunnelRoutes(r, dataplane::NewLinuxRouterOps(ro));
    });
    return out;
  }

  void close(client::Dialed& up, std::unique_ptr<dataplane::ClientRouter>& router) {
    inside(*clNS, [&] {
      if (router) {
        EXPECT_FALSE(router->Revert());
      }
      EXPECT_FALSE(up.first->Close());
    });
  }

  std::string resolvConf() const {
    std::ifstream f(dir / "resolv.conf");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // The device `ip route get` names for dst in the client namespace.
  std::string deviceTowards(const std::string& dst) {
    std::string out = clNS->output("ip -o route get " + dst);
    size_t at = out.find(" dev ");
    if (at == std::string::npos) return out;
    size_t from = at + 5;
    return out.substr(from, out.find(' ', from) - from);
  }
};

TEST_F(Routing, HalfTheAddressSpaceIsRefused) {
  ASSERT_TRUE(gw->start("--pool 10.98.0.100-10.98.0.199 --charon-opt \"plugins { attr { netmask = 128.0.0.0 } }\""))
      << gw->startOutput();
  auto up = dial();
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << gw->log();
  EXPECT_EQ(up->second.Netmask.String(), "128.0.0.0");
  auto router = apply(up->second);
  ASSERT_FALSE(router.has_value());
  EXPECT_EQ(router.error().message(), "the gateway's netmask 128.0.0.0 (/1) is wider than /8: refused");
  // Nothing was changed: the host's traffic still leaves through its own link.
  EXPECT_NE(deviceTowards("198.51.100.7"), kRoutingTun);
  std::unique_ptr<dataplane::ClientRouter> none;
  close(*up, none);
}

TEST_F(Routing, DNSOutsideTheTunnelOnlyWhereTheSelectorsAllow) {
  struct Case {
    const char* name;
    const char* dns;
    bool installed;
  };
  const Case kCases[] = {
      {"inside the selectors, outside the inner network", "10.98.5.53", true},
      {"outside the selectors", "192.0.2.53", false},
  };
  // strongSwan routes a narrowed selector from one of its own addresses inside it.
  ASSERT_EQ(gwNS->exec("ip addr add 10.98.255.1/32 dev lo"), 0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(gw->start(std::string("--pool 10.98.0.100-10.98.0.199 --local-ts 10.98.0.0/16 --dns ") + c.dns))
        << gw->startOutput();
    auto up = dial();
    ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << gw->log();
    auto router = apply(up->second);
    ASSERT_TRUE(router.has_value()) << router.error().message();
    EXPECT_EQ(resolvConf().find(std::string("nameserver ") + c.dns) != std::string::npos, c.installed) << resolvConf();
    EXPECT_EQ(deviceTowards(c.dns) == kRoutingTun, c.installed) << deviceTowards(c.dns);
    std::string notes;
    for (const std::string& n : (*router)->Notes) notes += n + "\n";
    EXPECT_EQ(notes.find(std::string("DNS server ") + c.dns + " is not reached through the tunnel") != std::string::npos,
              !c.installed)
        << notes;
    close(*up, *router);
    EXPECT_NE(deviceTowards(c.dns), kRoutingTun) << "the host route goes with the tunnel";
    gw->stop();
  }
}

TEST_F(Routing, InnerNetworkEqualToTheClientsLink) {
  std::string net = kRoutingNet;
  ASSERT_TRUE(gw->start("--pool " + net + ".100-" + net + ".199")) << gw->startOutput();
  // The far host answers the client's inner address through the gateway.
  ASSERT_EQ(farNS->exec("ip route add " + net + ".0/24 via 172.31.241.1"), 0);
  auto up = dial();
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << gw->log();
  auto router = apply(up->second);
  ASSERT_TRUE(router.has_value()) << router.error().message();
  std::vector<std::string> overlaps;
  for (const base::Prefix& p : (*router)->Overlaps) overlaps.push_back(p.String());
  EXPECT_EQ(overlaps, std::vector<std::string>{net + ".0/24"});
  // The gateway itself stays on the link, whatever the tunnel's network covers.
  EXPECT_NE(deviceTowards(net + ".1"), kRoutingTun);
  EXPECT_EQ(clNS->exec("ping -c 2 -i 0.2 -W 2 " + std::string(kRoutingFar)), 0) << logs->str();
  close(*up, *router);
}

}  // namespace
}  // namespace kestrune::interop
