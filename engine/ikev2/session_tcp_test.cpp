// A session over TCP against our own responder on loopback, through a relay the test can
// cut: the handshake and traffic both ways on one stream, rekeys and a liveness check over
// it, and a stream cut in the middle of a frame ending the session with a clear reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "base/io.h"
#include "base/log.h"
#include "engine/dataplane/memdevice.h"
#include "engine/ikev2/dial.h"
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

constexpr const char* kPSK = "tcp test key";


// Forwards one TCP connection both ways until cut: then the client gets the start of a
// frame that never ends, and the connection closes. With espFirst the client gets an ESP
// frame before anything of the responder's.
class relay {
 public:
  explicit relay(base::AddrPort to, bool espFirst = false) : to_(to) {
    auto l = base::TCPListener::Listen({base::IPAddr::V4(127, 0, 0, 1), 0});
    EXPECT_TRUE(l);
    ln = std::move(*l);
    acceptor = std::jthread([this, espFirst] {
      auto c = ln->Accept(base::Context());
      if (!c) return;
      auto s = base::TCPConn::Dial(to_, 10s);
      if (!s) return;
      client = std::move(*c);
      server = std::move(*s);
      if (espFirst) {
        static const uint8_t esp[] = {0x00, 0x0a, 0xE5, 1, 2, 3, 0, 0, 0, 1};
        (void)client->Write(esp);
      }
      up = std::jthread([this] { pipe(*client, *server, false); });
      down = std::jthread([this] { pipe(*server, *client, true); });
    });
  }
  ~relay() {
    ln->Close();
    acceptor = {};
    if (client) client->Close();
    if (server) server->Close();
  }
  uint16_t port() const { return ln->LocalAddr().port; }
  void cut() {
    cutting.store(true);
    if (server) server->Close();  // the down pipe sees it and sends the broken frame
  }

 private:
  void pipe(base::TCPConn& from, base::TCPConn& to, bool toClient) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = from.Read(buf, base::Context());
      if (!n) break;
      if (to.Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    if (toClient && cutting.load()) {
      // Nothing is in flight when the test cuts: the client's reader waits at a frame start.
      static const uint8_t partial[] = {0x01, 0x00, 0xE5, 0xE5, 0xE5};  // a 256-octet frame, 5 of them given
      (void)to.Write(partial);
    }
    to.Close();
  }
  base::AddrPort to_;
  std::unique_ptr<base::TCPListener> ln;
  std::unique_ptr<base::TCPConn> client, server;
  std::atomic<bool> cutting{false};
  std::jthread acceptor, up, down;
};

struct TCPTunnel : ::testing::Test {
  void SetUp() override {
    responder::Config rc;
    rc.ListenAddr = base::IPAddr::V4(127, 0, 0, 1);
    rc.IKEPort = 0;
    rc.NATTPort = 0;
    rc.TCP = true;
    rc.LocalID = ike::Identity{2, ike::Bytes{'g', 'w'}};
    rc.PSKFor = [](const ike::Identity&) { return std::optional<ike::Bytes>(ike::Bytes(kPSK, kPSK + std::strlen(kPSK))); };
    rc.Pool4 = *base::Prefix::Parse("10.9.0.0/24");
    rc.RetransmitBase = 100ms;
    rc.RekeyInterval = -1ns;
    rc.IKERekeyInterval = -1ns;
    rc.LivenessInterval = std::chrono::hours(1);
    // Streams without a peer are closed after this; the peer's own must stay.
    rc.HalfOpenTimeout = 200ms;
    rc.Logger = vlog::Text(gwLog);
    auto r = responder::Responder::Listen(rc, gwDev);
    ASSERT_TRUE(r) << r.error().message();
    resp = std::move(*r);
    ASSERT_TRUE(resp->TCPAddr().valid());
    EXPECT_EQ(resp->TCPAddr().port, resp->NATTAddr().port);  // the same number as the NAT-T port
    auto [ctx, cancel] = base::WithCancel(base::Context());
    stop = cancel;
    served = std::async(std::launch::async, [this, c = ctx] { return resp->Serve(c); });
    rl = std::make_unique<relay>(resp->TCPAddr());
  }
  void TearDown() override {
    if (s) (void)s->Close();
    s.reset();
    rl.reset();
    if (resp) {
      stop();
      (void)served.get();
      gwDev->Close();
      resp.reset();
    }
    if (HasFailure()) std::printf("--- client:\n%s\n--- responder:\n%s\n", clientLog->str().c_str(), gwLog->str().c_str());
  }

  void dial() {
    Config cfg;
    cfg.Server = "127.0.0.1";
    cfg.Port = rl->port();  // with TCP, the stream's port
    cfg.TCP = true;
    cfg.PSK = kPSK;
    cfg.LocalID = "alice";
    cfg.ServerID = "gw";
    cfg.RetransmitBase = 100ms;
    cfg.RekeyInterval = -1ns;
    cfg.IKERekeyInterval = -1ns;
    cfg.LivenessInterval = std::chrono::hours(1);
    cfg.Logger = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(clientLog, base::log::Level::Debug));
    cfg.OpenTUN = [this](std::string_view, int) -> base::Result<std::unique_ptr<dataplane::TUN>> {
      return std::make_unique<dataplane::TUN>(std::make_unique<memTun>(clientDev), "mem0");
    };
    auto d = Dial(base::Context(), cfg);
    ASSERT_TRUE(d) << d.error().message();
    res = d->second;
    s = std::dynamic_pointer_cast<session>(d->first);
    ASSERT_TRUE(s);
  }

  // One packet each way, each arriving unchanged (sent again until one does).
  void expectTraffic() {
    std::string lease = res.AssignedIP.String();
    bool down = false, up = false;
    auto until = std::chrono::steady_clock::now() + kWait;
    for (int i = 0; !(down && up) && std::chrono::steady_clock::now() < until; i++) {
      size_t len = 60 + static_cast<size_t>(i % 1300);
      if (!down) {
        auto p = testPacket("10.9.0.1", lease.c_str(), len);
        gwDev->Inject(p);
        down = eventually([&] { auto w = clientDev->Written(1, 100ms); return std::count(w.begin(), w.end(), p) > 0; }, 2s);
      }
      if (!up) {
        auto p = testPacket(lease.c_str(), "10.9.0.1", len + 1);
        clientDev->Inject(p);
        up = eventually([&] { auto w = gwDev->Written(1, 100ms); return std::count(w.begin(), w.end(), p) > 0; }, 2s);
      }
    }
    EXPECT_TRUE(down) << "gateway → client";
    EXPECT_TRUE(up) << "client → gateway";
  }

  std::shared_ptr<base::StringWriter> clientLog = std::make_shared<base::StringWriter>();
  std::shared_ptr<base::StringWriter> gwLog = std::make_shared<base::StringWriter>();
  std::shared_ptr<MemDevice> gwDev = std::make_shared<MemDevice>(), clientDev = std::make_shared<MemDevice>();
  std::unique_ptr<responder::Responder> resp;
  base::CancelFunc stop;
  std::future<base::Error> served;
  std::unique_ptr<relay> rl;
  std::shared_ptr<session> s;
  client::Result res;
};

TEST_F(TCPTunnel, HandshakeTrafficRekeysAndLivenessOnOneStream) {
  dial();
  ASSERT_TRUE(s);
  EXPECT_EQ(res.AssignedIP.String(), "10.9.0.2");
  EXPECT_EQ(res.Gateway.String(), "127.0.0.1");
  EXPECT_NE(clientLog->str().find("ikev2: IKE and ESP ride one RFC 8229 TCP stream to 127.0.0.1:"), std::string::npos);
  EXPECT_FALSE(s->ikeClient().mobikeSupported());
  expectTraffic();
  // Quiet for longer than the handshake's resend interval (100 ms): the session stays up.
  {
    auto [quiet, cancel] = base::WithTimeout(base::Context(), 500ms);
    EXPECT_TRUE(errors::Is(s->Wait(quiet), base::ErrDeadlineExceeded)) << clientLog->str();
  }

  ASSERT_FALSE(s->rekeyChild());
  ASSERT_FALSE(s->rekeyIKE());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  ASSERT_FALSE(s->ikeClient().SendDPD(ctx));
  expectTraffic();
  auto peers = resp->Peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ID, "alice");
  EXPECT_EQ(resp->Stats().Tunnels, 1);  // the rekeyed-out Child SA is gone on both sides

  // The goodbye travels on the stream too: the responder lets the peer go at once.
  ASSERT_FALSE(s->Close());
  EXPECT_TRUE(eventually([&] { return resp->Peers().empty(); }));
  EXPECT_NE(gwLog->str().find("peer alice down: it deleted the IKE SA"), std::string::npos);
}

// ESP may come before the handshake's last answer (the responder installs the Child SA
// first): the handshake drops it instead of failing.
TEST_F(TCPTunnel, ESPBeforeTheAnswersIsDropped) {
  rl = std::make_unique<relay>(resp->TCPAddr(), true);
  dial();
  ASSERT_TRUE(s);
  EXPECT_NE(clientLog->str().find("dropping a 8-octet ESP frame that came before the handshake ended"), std::string::npos)
      << clientLog->str();
  expectTraffic();
}

TEST_F(TCPTunnel, StreamCutInsideAFrameEndsTheSession) {
  dial();
  ASSERT_TRUE(s);
  expectTraffic();
  rl->cut();
  // The session ends by itself; the log says why.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  EXPECT_FALSE(s->Wait(ctx));
  EXPECT_FALSE(ctx.Err()) << "the session did not end";
  EXPECT_NE(clientLog->str().find("ikev2: TCP stream read: ike: TCP stream ended inside a frame (5 of 256 octets)"),
            std::string::npos)
      << clientLog->str();
  // And the responder ends the peer whose stream is gone.
  EXPECT_TRUE(eventually([&] { return resp->Peers().empty(); }));
  EXPECT_NE(gwLog->str().find("peer alice down: its TCP stream"), std::string::npos);
  (void)s->Close();
}

}  // namespace
}  // namespace kestrune::ikev2
