// EAP-MSCHAPv2 against a real strongSwan gateway (its eap-mschapv2 plugin), configured the
// ways users configure it: with `eap_id = %any` in the remote section (the gateway opens
// EAP with an Identity request, as the road-warrior examples and most other gateways do)
// and without it (the gateway goes straight to the MS-CHAPv2 challenge), the gateway
// proving itself with the pre-shared key or with its certificate. The tunnel carries
// traffic to a host behind the gateway; a wrong password and an unknown user are refused.
#include <gtest/gtest.h>

#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/client_router_linux.h"
#include "tests/interop/gateway_fixture.h"
#include "tests/interop/routes.h"

namespace kestrune::interop {
namespace {

constexpr const char* kEAPGateway = "172.31.232.1";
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
    if (std::system("command -v pki >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strongSwan's pki (strongswan-pki)";
    certs = dir / "certs";
    ASSERT_EQ(std::system(("bash " KESTRUNE_SOURCE_DIR "/scripts/gateway/certs.sh " + certs.string() + " gw.test " +
                           kEAPGateway + " client.test")
                              .c_str()),
              0);
  }

  std::string file(const std::string& name) const { return (certs / name).string(); }

  // The gateway as a user sets it up: eapID "%any" asks for the EAP identity first.
  bool startGateway(bool byCert, const std::string& eapID) {
    std::string proof = byCert ? "--local-auth pubkey --local-id gw.test --cert " + file("gw-ecdsa.crt") + " --key " +
                                     file("gw-ecdsa.key") + " --ca " + file("ca.crt") + " --ca " + file("int.crt")
                               : std::string("--psk ") + kEAPPSK;
    return gw->start(proof + " --remote-auth eap-mschapv2 --eap-user alice:" + kEAPPassword +
                     (eapID.empty() ? "" : " --eap-id " + eapID) + " --pool 10.98.0.100-10.98.0.199");
  }

  base::Result<client::Dialed> dial(bool byCert, const std::string& user, const std::string& password) {
    return dialWith([&](ikev2::Config& cfg) {
      if (byCert) {
        cfg.CAFile = file("ca.crt");
      } else {
        cfg.PSK = kEAPPSK;
      }
      cfg.EAPUser = user;
      cfg.EAPPassword = password;
    });
  }

  // A ping through the tunnel to the host behind the gateway, then a clean close.
  void carryTraffic(client::Dialed& up, const std::string& name) {
    auto& [session, result] = up;
    EXPECT_EQ(result.AssignedIP.String().rfind("10.98.0.1", 0), 0u) << name << ": " << result.AssignedIP.String();
    std::unique_ptr<dataplane::ClientRouter> router;
    inside(*clNS, [&] {
      dataplane::LinuxRouterOptions ro;
      ro.resolvConfPath = (dir / "resolv.conf").string();
      ro.resolvedRunning = [] { return false; };
      auto r = applyTunnelRoutes(result, dataplane::NewLinuxRouterOps(ro));
      ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message();
      router = std::move(*r);
    });
    EXPECT_EQ(clNS->exec("ping -c 2 -i 0.2 -W 2 " + std::string(kEAPFar)), 0) << name << "\n" << logs->str();
    inside(*clNS, [&] {
      if (router) {
        EXPECT_FALSE(router->Revert()) << name;
      }
      EXPECT_FALSE(session->Close()) << name;
    });
  }

  std::filesystem::path certs;
};

TEST_F(EAP, AsGatewaysAreConfigured) {
  struct Gateway {
    const char* name;
    bool byCert;
    std::string eapID;
  };
  const Gateway kGateways[] = {
      {"PSK, eap_id = %any", false, "%any"},
      {"certificate, eap_id = %any", true, "%any"},
      {"PSK, no eap_id", false, ""},
      {"certificate, no eap_id", true, ""},
  };
  struct Credentials {
    const char* name;
    std::string user, password;
  };
  const Credentials kCredentials[] = {
      {"right password", "alice", kEAPPassword},
      {"wrong password", "alice", "not-the-password"},
      {"unknown user", "mallory", kEAPPassword},
  };
  for (const Gateway& g : kGateways) {
    ASSERT_TRUE(startGateway(g.byCert, g.eapID)) << g.name << "\n" << gw->startOutput();
    size_t mark = logs->str().size();
    for (const Credentials& c : kCredentials) {
      std::string name = std::string(g.name) + ", " + c.name;
      auto up = dial(g.byCert, c.user, c.password);
      if (c.password == kEAPPassword && c.user == "alice") {
        ASSERT_TRUE(up.has_value()) << name << ": " << up.error().message() << "\n" << logs->str() << "\n" << gw->log();
        carryTraffic(*up, name);
        continue;
      }
      ASSERT_FALSE(up.has_value()) << name;
      EXPECT_TRUE(errors::Is(up.error(), client::ErrAuthFailed)) << name << ": " << up.error().message();
      EXPECT_EQ(up.error().message(), "ikev2: connect: IKE_AUTH (EAP): server rejected credentials: authentication failed")
          << name << "\n" << logs->str() << "\n" << gw->log();
    }
    // The gateway saw the user succeed by the name it knows, asked for first or not.
    EXPECT_NE(gw->log().find("EAP method EAP_MSCHAPV2 succeeded"), std::string::npos) << g.name << "\n" << gw->log();
    bool identityRound = logs->str().find("EAP-Identity requested; answering", mark) != std::string::npos;
    EXPECT_EQ(identityRound, !g.eapID.empty()) << g.name << "\n" << logs->str().substr(mark);
    gw->stop();
  }
  EXPECT_EQ(logs->str().find(kEAPPassword), std::string::npos);
  EXPECT_EQ(logs->str().find("not-the-password"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::interop
