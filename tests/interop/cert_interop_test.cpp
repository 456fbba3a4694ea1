// Certificate authentication against a real strongSwan gateway, with certificates made by
// strongSwan's pki tool for each run (scripts/gateway/certs.sh): a root, an intermediate
// that only the peers send, RSA and ECDSA leaves. The client signs with RFC 7427 when the
// gateway announces hash algorithms and with the classic RSA method when it does not;
// gateway certificates of another CA, expired or for another name are refused with their
// reason; and EAP-MSCHAPv2 runs after the gateway proved itself with its certificate.
#include <gtest/gtest.h>

#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/client_router_linux.h"
#include "tests/interop/gateway_fixture.h"
#include "tests/interop/routes.h"

namespace kestrune::interop {
namespace {

constexpr const char* kCertGateway = "172.31.234.1";
constexpr const char* kCertFar = "10.98.0.2";
constexpr const char* kCertPassword = "Zertifikat-und-Passwort";

class Cert : public GatewayFixture {
 protected:
  Cert()
      : GatewayFixture({.nsPrefix = "kc",
                        .ifPrefix = "k",
                        .net = "172.31.234",
                        .farLink = "172.31.235",
                        .dirName = "cert",
                        .tunName = "kctun"}) {}

  void SetUp() override {
    GatewayFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (std::system("command -v pki >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs strongSwan's pki (strongswan-pki)";
    certs = dir / "certs";
    ASSERT_EQ(std::system(("bash " KESTRUNE_SOURCE_DIR "/scripts/gateway/certs.sh " + certs.string() + " gw.test " +
                           kCertGateway + " client.test")
                              .c_str()),
              0);
  }

  std::string file(const std::string& name) const { return (certs / name).string(); }

  // strongSwan with a gateway certificate (name gw-<kind>), trusting our root for clients.
  bool startGateway(const std::string& gwCert, const std::string& extra = "") {
    return gw->start("--local-auth pubkey --local-id gw.test --cert " + file(gwCert + ".crt") + " --key " +
                     file(gwCert + ".key") + " --ca " + file("ca.crt") + " --ca " + file("int.crt") +
                     " --pool 10.98.0.100-10.98.0.199 --remote-auth pubkey " + extra);
  }

  base::Result<client::Dialed> dial(const std::function<void(ikev2::Config&)>& edit) {
    return dialWith([&](ikev2::Config& cfg) {
      cfg.CertFile = file("client-rsa.crt");
      cfg.KeyFile = file("client-rsa.key");
      cfg.CAFile = file("ca.crt");
      edit(cfg);
    });
  }

  void close(client::Dialed& d) {
    inside(*clNS, [&] { EXPECT_FALSE(d.first->Close()); });
  }

  std::filesystem::path certs;
};

// Both key kinds both ways, RFC 7427 and the classic RSA method; the RSA case carries a ping.
TEST_F(Cert, ConnectsWithRSAAndECDSA) {
  struct Case {
    const char* name;
    std::string gwCert, client, gwOpts;
    std::string gwSaw;  // in charon's log: how it checked our AUTH
  };
  const Case cases[] = {
      {"rsa, RFC 7427", "gw-rsa", "client-rsa", "",
       "authentication of 'client.test' with RSA_EMSA_PKCS1_SHA2_256 successful"},
      {"ecdsa, RFC 7427", "gw-ecdsa", "client-ecdsa", "",
       "authentication of 'client.test' with ECDSA_WITH_SHA256_DER successful"},
      {"rsa client, ecdsa gateway", "gw-ecdsa", "client-rsa", "", "with RSA_EMSA_PKCS1_SHA2_256 successful"},
      {"rsa, classic method", "gw-rsa", "client-rsa", "--charon-opt \"signature_authentication = no\"",
       "authentication of 'client.test' with RSA signature successful"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(startGateway(c.gwCert, c.gwOpts)) << c.name << "\n" << gw->startOutput();
    auto up = dial([&](ikev2::Config& cfg) {
      cfg.CertFile = file(c.client + ".crt");
      cfg.KeyFile = file(c.client + ".key");
    });
    ASSERT_TRUE(up.has_value()) << c.name << ": " << up.error().message() << "\n" << logs->str() << "\n" << gw->log();
    EXPECT_NE(gw->log().find(c.gwSaw), std::string::npos) << c.name << "\n" << gw->log();
    EXPECT_NE(logs->str().find("gateway authenticated by certificate CN=gw.test"), std::string::npos) << c.name;
    if (c.gwCert == "gw-rsa" && c.gwOpts.empty()) {
      std::unique_ptr<dataplane::ClientRouter> router;
      inside(*clNS, [&] {
        dataplane::LinuxRouterOptions ro;
        ro.resolvConfPath = (dir / "resolv.conf").string();
        ro.resolvedRunning = [] { return false; };
        auto r = applyTunnelRoutes(up->second, dataplane::NewLinuxRouterOps(ro));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        router = std::move(*r);
      });
      EXPECT_EQ(clNS->exec("ping -c 3 -i 0.2 -W 2 " + std::string(kCertFar)), 0) << logs->str();
      inside(*clNS, [&] {
        if (router) {
          EXPECT_FALSE(router->Revert());
        }
      });
    }
    close(*up);
    gw->stop();
  }
}

// An ECDSA key cannot make the classic RSA AUTH a gateway without RFC 7427 expects.
TEST_F(Cert, ClassicMethodNeedsRSA) {
  ASSERT_TRUE(startGateway("gw-rsa", "--charon-opt \"signature_authentication = no\"")) << gw->startOutput();
  auto up = dial([&](ikev2::Config& cfg) {
    cfg.CertFile = file("client-ecdsa.crt");
    cfg.KeyFile = file("client-ecdsa.key");
  });
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message(),
            "ikev2: connect: IKE_AUTH (cert): ike: legacy RSA AUTH needs an RSA key, have ECDSA P-256");
}

// Gateway certificates the client must refuse, each with its reason.
TEST_F(Cert, RefusesBadGatewayCertificates) {
  const std::string refused = "ikev2: connect: IKE_AUTH (cert): authentication failed: ";
  struct Case {
    const char* name;
    std::string gwCert;
    std::string want;  // prefix
  };
  const Case cases[] = {
      {"another CA", "gw-other",
       refused + "ike: peer certificate chain not trusted: pki: certificate signed by unknown authority"},
      {"expired", "gw-expired", refused + "ike: peer certificate chain not trusted: pki: certificate expired"},
      {"another name", "gw-wrongname", refused + "ike: certificate has no IP SAN matching 172.31.234.1"},
  };
  for (const Case& c : cases) {
    // The gateway trusts everything it needs; only its own certificate is wrong.
    ASSERT_TRUE(startGateway(c.gwCert, "--ca " + file("other-ca.crt"))) << c.name << "\n" << gw->startOutput();
    auto up = dial([](ikev2::Config&) {});
    ASSERT_FALSE(up.has_value()) << c.name;
    EXPECT_TRUE(errors::Is(up.error(), client::ErrAuthFailed)) << c.name << ": " << up.error().message();
    EXPECT_EQ(up.error().message().substr(0, c.want.size()), c.want) << c.name << ": " << up.error().message();
    gw->stop();
  }
}

// EAP-MSCHAPv2 for the user, the certificate for the gateway (RFC 7296 2.16): no PSK at all.
TEST_F(Cert, EAPAfterTheGatewaysCertificate) {
  for (const char* gwCert : {"gw-rsa", "gw-ecdsa"}) {
    ASSERT_TRUE(startGateway(gwCert, std::string("--remote-auth eap-mschapv2 --eap-user alice:") + kCertPassword))
        << gw->startOutput();
    auto up = dial([](ikev2::Config& cfg) {
      cfg.CertFile.clear();
      cfg.KeyFile.clear();
      cfg.EAPUser = "alice";
      cfg.EAPPassword = kCertPassword;
    });
    ASSERT_TRUE(up.has_value()) << gwCert << ": " << up.error().message() << "\n" << logs->str() << "\n" << gw->log();
    EXPECT_NE(gw->log().find("EAP method EAP_MSCHAPV2 succeeded"), std::string::npos) << gw->log();
    EXPECT_NE(logs->str().find("gateway authenticated by certificate CN=gw.test"), std::string::npos) << logs->str();
    close(*up);
    gw->stop();
  }
  // A gateway certificate the client does not trust ends it before the password is used.
  ASSERT_TRUE(startGateway("gw-other", std::string("--remote-auth eap-mschapv2 --eap-user alice:") + kCertPassword))
      << gw->startOutput();
  auto up = dial([](ikev2::Config& cfg) {
    cfg.CertFile.clear();
    cfg.KeyFile.clear();
    cfg.EAPUser = "alice";
    cfg.EAPPassword = kCertPassword;
  });
  ASSERT_FALSE(up.has_value());
  EXPECT_EQ(up.error().message().substr(0, 84),
            "ikev2: connect: IKE_AUTH (EAP): authentication failed: ike: peer certificate chain n");
  EXPECT_EQ(logs->str().find(kCertPassword), std::string::npos);
}

}  // namespace
}  // namespace kestrune::interop
