// EAP-MSCHAPv2 against a real strongSwan gateway (its eap-mschapv2 plugin): the gateway
// proves itself with the pre-shared key, the client with a user name and password, and the
// tunnel carries traffic to a host behind the gateway.
#include <gtest/gtest.h>

#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/client_router_linux.h"
#include "tests/interop/gateway_fixture.h"
#include "tests/interop/routes.h"

namespace kestrune::interop {
namespace {

constexpr const char* kEAPFar = "10.98.0.2";
constexpr const char* kEAPPSK = "kestrune-test-psk";
constexpr const char* kEAPPassword = "Sesam-0effne-dich";

class EAP : public GatewayFixture {
 protected:
  EAP()
      : GatewayFixture({.nsPrefix = "ke",
                        .ifPrefix = "e",
                        .net = "172.31.232",
                        .farLink = "172.31.233",
                        .dirName = "eap",
                        .tunName = "ketun"}) {}

  void SetUp() override {
    GatewayFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The EAP secret is found by the MS-CHAPv2 user name; the IKE identity stays the
    // client's own (no EAP-Identity round).
    ASSERT_TRUE(gw->start(std::string("--psk ") + kEAPPSK + " --remote-auth eap-mschapv2 --eap-user alice:" +
                          kEAPPassword + " --pool 10.98.0.100-10.98.0.199"))
        << gw->startOutput();
  }

  base::Result<client::Dialed> dial(const std::string& user, const std::string& password) {
    return dialWith([&](ikev2::Config& cfg) {
      cfg.PSK = kEAPPSK;
      cfg.EAPUser = user;
      cfg.EAPPassword = password;
    });
  }
};

TEST_F(EAP, ConnectsAndCarriesTraffic) {
  auto up = dial("alice", kEAPPassword);
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << logs->str() << "\n" << gw->log();
  auto& [session, result] = *up;
  EXPECT_EQ(result.AssignedIP.String().rfind("10.98.0.1", 0), 0u) << result.AssignedIP.String();
  std::unique_ptr<dataplane::ClientRouter> router;
  inside(*clNS, [&] {
    dataplane::LinuxRouterOptions ro;
    ro.resolvConfPath = (dir / "resolv.conf").string();
    ro.resolvedRunning = [] { return false; };
    auto r = applyTunnelRoutes(result, dataplane::NewLinuxRouterOps(ro));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    router = std::move(*r);
  });
  EXPECT_EQ(clNS->exec("ping -c 3 -i 0.2 -W 2 " + std::string(kEAPFar)), 0) << logs->str();
  // The gateway saw the user by the name sent in the MS-CHAPv2 response.
  EXPECT_NE(gw->log().find("EAP method EAP_MSCHAPV2 succeeded"), std::string::npos) << gw->log();
  inside(*clNS, [&] {
    if (router) {
      EXPECT_FALSE(router->Revert());
    }
    EXPECT_FALSE(session->Close());
  });
  EXPECT_EQ(logs->str().find(kEAPPassword), std::string::npos);
}

TEST_F(EAP, WrongCredentialsAreAnAuthenticationFailure) {
  struct Case {
    const char* name;
    std::string user, password;
  };
  const Case kCases[] = {
      {"wrong password", "alice", "not-the-password"},
      {"unknown user", "mallory", kEAPPassword},
  };
  for (const auto& c : kCases) {
    auto up = dial(c.user, c.password);
    ASSERT_FALSE(up.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(up.error(), client::ErrAuthFailed)) << c.name << ": " << up.error().message();
    EXPECT_EQ(up.error().message(),
              "ikev2: connect: IKE_AUTH (EAP): server rejected credentials: authentication failed")
        << c.name << "\n" << logs->str() << "\n" << gw->log();
  }
  EXPECT_EQ(logs->str().find("not-the-password"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::interop
