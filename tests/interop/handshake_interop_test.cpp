// The initiator against a real strongSwan responder in a network namespace.
#include <gtest/gtest.h>

#include <functional>

#include "engine/ikev2/config.h"
#include "engine/internal/ikev2/ike/client.h"
#include "tests/interop/gateway.h"

namespace kestrune::interop {
namespace {

class Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string tag = std::to_string(::getpid());
    gwNS = std::make_unique<NetNS>("khg" + tag);
    clNS = std::make_unique<NetNS>("khc" + tag);
    ASSERT_TRUE(gwNS->ok() && clNS->ok());
    ASSERT_TRUE(link(*gwNS, "hg" + tag, "172.31.243.1/24", *clNS, "hc" + tag, "172.31.243.2/24"));
    dir = std::filesystem::temp_directory_path() / ("kestrune-hs-" + tag);
    gw = std::make_unique<Gateway>(*gwNS, dir);
  }
  void TearDown() override {
    gw.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  base::Result<ike::ClientResult> connect(std::string psk,
                                          ike::Identity id = ike::Identity{2, {'c', 'l', 'i', 'e', 'n', 't'}},
                                          std::function<void(ike::ClientConfig&)> edit = {}) {
    base::Result<ike::ClientResult> out = base::Fail(errors::New("not run"));
    inside(*clNS, [&] {
      ike::ClientConfig cfg;
      cfg.ServerHost = "172.31.243.1";
      cfg.PSK = psk;
      cfg.LocalID = std::move(id);
      cfg.Logger = vlog::Text(logs);
      if (edit) edit(cfg);
      ike::Client c(cfg);
      out = c.Connect();
    });
    return out;
  }

  std::unique_ptr<NetNS> gwNS, clNS;
  std::filesystem::path dir;
  std::unique_ptr<Gateway> gw;
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();
};

TEST_F(Handshake, DefaultProposals) {
  ASSERT_TRUE(gw->start("--psk kestrune-test-psk --pool 10.98.0.0/24 --dns 10.98.0.53")) << gw->startOutput();
  auto r = connect("kestrune-test-psk");
  ASSERT_TRUE(r.has_value()) << r.error().message() << "\n" << logs->str() << "\n" << gw->log();
  EXPECT_EQ(r->AssignedIP.String().rfind("10.98.0.", 0), 0u);
  ASSERT_FALSE(r->DNS.empty());
  EXPECT_EQ(r->DNS[0].String(), "10.98.0.53");
}

// This strongSwan (Debian 12's 5.9) knows no additional key exchange and, as RFC 7296
// section 3.3.6 asks, refuses every proposal with a transform type it does not know: an
// ML-KEM-768 offer alone gets NO_PROPOSAL_CHOSEN. An offer that is not required carries
// the classical proposals too, and the gateway picks one of them.
TEST_F(Handshake, PostQuantumOfferToAGatewayWithoutIt) {
  ASSERT_TRUE(gw->start("--psk kestrune-test-psk --pool 10.98.0.0/24")) << gw->startOutput();
  auto offered = connect("kestrune-test-psk", ike::Identity{2, {'c', 'l', 'i', 'e', 'n', 't'}},
                         [&](ike::ClientConfig& cfg) { cfg.PostQuantum = true; });
  EXPECT_TRUE(offered.has_value()) << offered.error().message() << "\n" << logs->str() << "\n" << gw->log();
  EXPECT_NE(logs->str().find("server declined the post-quantum key exchange"), std::string::npos) << logs->str();
  auto required = connect("kestrune-test-psk", ike::Identity{2, {'c', 'l', 'i', 'e', 'n', 't'}}, [&](ike::ClientConfig& cfg) {
    cfg.PostQuantum = true;
    cfg.RequirePostQuantum = true;
  });
  EXPECT_EQ(required ? "" : required.error().message(), "IKE_SA_INIT: server rejected SA_INIT: NO_PROPOSAL_CHOSEN")
      << logs->str() << "\n" << gw->log();
}

// strongSwan matches the identity's type as well as its text: a gateway that names the
// client alice@example.org expects an ID_RFC822_ADDR.
TEST_F(Handshake, EmailIdentity) {
  ASSERT_TRUE(gw->start("--psk kestrune-test-psk --remote-id alice@example.org")) << gw->startOutput();
  struct Case {
    const char* localID;
    bool accepted;
  };
  const Case kCases[] = {
      {"alice@example.org", true},
      {"email:alice@example.org", true},
      {"fqdn:alice@example.org", false},
  };
  for (const Case& c : kCases) {
    auto id = ikev2::parseIdentity(c.localID);
    ASSERT_TRUE(id.has_value()) << c.localID;
    auto r = connect("kestrune-test-psk", *id);
    if (c.accepted) {
      EXPECT_TRUE(r.has_value()) << c.localID << ": " << r.error().message() << "\n"
                                 << logs->str() << "\n"
                                 << gw->log();
    } else {
      ASSERT_FALSE(r.has_value()) << c.localID;
      EXPECT_TRUE(errors::Is(r.error(), ike::ErrAuthFailed)) << r.error().message();
      EXPECT_EQ(r.error().message(), "IKE_AUTH (PSK): authentication failed: server reported AUTHENTICATION_FAILED");
    }
  }
}

}  // namespace
}  // namespace kestrune::interop
