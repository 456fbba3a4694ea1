// A session of our initiator against our own responder on loopback moves to a new
// socket (MOBIKE): the responder takes the address update, and its ESP and its next
// request reach the session at the new address (the old socket is closed by then).
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "base/io.h"
#include "engine/dataplane/memdevice.h"
#include "engine/ikev2/session.h"
#include "engine/ikev2/session_testing.h"
#include "engine/internal/ikev2/responder/responder.h"

namespace kestrune::ikev2 {
namespace {

using namespace std::chrono_literals;
using dataplane::MemDevice;
using dataplane::testPacket;
using sessiontest::eventually;
using sessiontest::kWait;
using sessiontest::memTun;
using ike::Bytes;

const Bytes kRoamPSK = {'r', 'o', 'a', 'm'};
const ike::Identity kGatewayID{2, {'g', 'w'}};

vlog::Logger testLog() {
  if (std::getenv("IKE_TEST_LOG")) return vlog::Text(std::make_shared<base::StdioWriter>(stderr));
  return vlog::Text(std::make_shared<base::NullWriter>());
}


bool arrives(MemDevice& at, const Bytes& p) {
  return eventually([&] {
    auto out = at.Written(0, 1ms);
    return std::find(out.begin(), out.end(), p) != out.end();
  }, 2s);
}

responder::Config responderConfig() {
  responder::Config rc;
  rc.ListenAddr = base::IPAddr::V4(127, 0, 0, 1);
  rc.IKEPort = 0;
  rc.NATTPort = 0;
  rc.LocalID = kGatewayID;
  rc.PSKFor = [](const ike::Identity&) { return std::optional<Bytes>(kRoamPSK); };
  rc.Pool4 = *base::Prefix::Parse("10.7.0.0/24");
  rc.RetransmitBase = 100ms;
  rc.RekeyInterval = -1ns;
  rc.IKERekeyInterval = -1ns;
  // Its liveness checks are the requests that must find the session at the new address.
  rc.LivenessInterval = 300ms;
  rc.LivenessTimeout = kWait;
  rc.Logger = testLog();
  return rc;
}

ike::ClientConfig clientConfig(const responder::Responder& gw) {
  ike::ClientConfig cc;
  cc.ServerHost = "127.0.0.1";
  cc.ServerPort = gw.IKEAddr().port;
  cc.NATTPort = gw.NATTAddr().port;
  cc.PSK = kRoamPSK;
  cc.LocalID = ike::Identity{2, {'m', 'b'}};
  cc.RemoteID = kGatewayID;
  cc.Logger = testLog();
  cc.RetransmitBase = 100ms;
  return cc;
}

TEST(SessionRoam, OurResponderFollowsTheMove) {
  auto gwDev = std::make_shared<MemDevice>();
  auto resp = responder::Responder::Listen(responderConfig(), gwDev);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto [stopCtx, stop] = base::WithCancel(base::Context());
  auto served = std::async(std::launch::async, [&, ctx = stopCtx] { return (*resp)->Serve(ctx); });

  auto c = std::make_unique<ike::Client>(clientConfig(**resp));
  auto r = c->Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto tunnel = ike::BuildTunnel(*r);
  ASSERT_TRUE(tunnel.has_value());
  auto cliDev = std::make_shared<MemDevice>();
  SessionTiming t;
  t.RekeyInterval = -1ns;
  t.IKERekeyInterval = -1ns;
  t.LivenessInterval = -1ns;
  {
    session s(std::move(c), std::make_unique<dataplane::TUN>(std::make_unique<memTun>(cliDev), "mb0"), *tunnel,
              testLog(), std::nullopt, t);
    ASSERT_TRUE(s.ikeClient().MobikeEnabled()) << "our responder answers MOBIKE_SUPPORTED";
    std::string lease = r->AssignedIP.String();
    Bytes down = testPacket("10.7.0.1", lease.c_str(), 80);
    gwDev->Inject(down);
    ASSERT_TRUE(arrives(*cliDev, down));

    base::AddrPort old = s.ikeClient().DataConn()->LocalAddr();
    base::Error e = s.Roam();
    ASSERT_FALSE(e) << e.message();
    auto roamed = std::chrono::steady_clock::now();
    base::AddrPort now = s.ikeClient().DataConn()->LocalAddr();
    EXPECT_NE(now, old);
    // The update itself moved the peer, before any ESP came from the new address.
    auto peers = (*resp)->Peers();
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].Address, now.String());

    // The responder's ESP reaches the new socket (the old one is closed), ours reaches it.
    Bytes down2 = testPacket("10.7.0.1", lease.c_str(), 90);
    gwDev->Inject(down2);
    EXPECT_TRUE(arrives(*cliDev, down2));
    Bytes up = testPacket(lease.c_str(), "10.7.0.1", 100);
    cliDev->Inject(up);
    EXPECT_TRUE(arrives(*gwDev, up));
    // A liveness check of the responder arrives after the move and is answered.
    EXPECT_TRUE(eventually([&] {
      return std::chrono::steady_clock::now() - s.ikeClient().IdleFor() > roamed;
    })) << "no IKE request of the responder reached the new socket";
    EXPECT_TRUE(errors::Is(s.Wait(base::WithTimeout(base::Context(), 20ms).first), base::ErrDeadlineExceeded));
    EXPECT_EQ((*resp)->Peers().size(), 1u);
    (void)s.Close();
  }
  stop();
  EXPECT_FALSE(served.get());
  gwDev->Close();
}

TEST(SessionRoam, MobikeTurnedOffAtOurResponder) {
  auto gwDev = std::make_shared<MemDevice>();
  responder::Config rc = responderConfig();
  rc.Mobike = false;
  auto resp = responder::Responder::Listen(rc, gwDev);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  auto [stopCtx, stop] = base::WithCancel(base::Context());
  auto served = std::async(std::launch::async, [&, ctx = stopCtx] { return (*resp)->Serve(ctx); });
  ike::Client c(clientConfig(**resp));
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(c.MobikeEnabled());
  (void)c.Close();
  stop();
  EXPECT_FALSE(served.get());
  gwDev->Close();
}

}  // namespace
}  // namespace kestrune::ikev2
