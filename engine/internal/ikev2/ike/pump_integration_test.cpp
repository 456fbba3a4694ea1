// Two pumps with mirrored SAs over real TUN devices in two network namespaces, joined by a
// UDP socket pair on a veth link: ping crosses both pumps, and a rekey switch-over under
// traffic loses nothing. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/udp.h"
#include "engine/dataplane/batch_conn.h"
#include "engine/dataplane/tun.h"
#include "engine/internal/ikev2/ike/esp_tunnel.h"
#include "tests/interop/netns.h"

namespace kestrune::ike {
namespace {

using namespace std::chrono_literals;

using interop::NetNS;

ChildSA makeChild(uint16_t encr, uint16_t bits, uint32_t in, uint32_t out, uint8_t seed) {
  auto sel = SelectESPSuite(std::vector<payload::Proposal>{payload::Proposal{
      1, payload::ProtocolID::ESP, {1, 2, 3, 4}, {{payload::TransformType::ENCR, encr, bits}}}});
  ChildSA c;
  c.InboundSPI = in;
  c.OutboundSPI = out;
  c.Suite = sel->suite;
  auto fill = [&](uint8_t s) {
    Bytes b(c.Suite.encKeyLen());
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(s * 17 + i);
    return b;
  };
  c.EncKeyOut = fill(seed);
  c.EncKeyIn = fill(seed + 1);
  return c;
}

ChildSA mirror(ChildSA c) {
  std::swap(c.InboundSPI, c.OutboundSPI);
  std::swap(c.EncKeyIn, c.EncKeyOut);
  return c;
}

// One end: TUN, connected UDP socket, pump, outbound and inbound tasks.
struct End {
  std::unique_ptr<dataplane::TUN> tun;
  std::unique_ptr<base::UDPSocket> sock;
  std::unique_ptr<dataplane::Pump> pump;
  std::thread out, in;

  void open(const NetNS& ns, const std::string& tunName, base::AddrPort local, base::AddrPort remote) {
    interop::inside(ns, [&] {
      auto t = dataplane::OpenTUN(tunName);
      ASSERT_TRUE(t.has_value()) << t.error().message();
      tun = std::move(*t);
      auto s = base::UDPSocket::Dial(remote, local);
      ASSERT_TRUE(s.has_value()) << s.error().message();
      sock = std::move(*s);
    });
    ASSERT_TRUE(tun && sock);
    pump = std::make_unique<dataplane::Pump>(std::make_shared<dataplane::DeviceOf<dataplane::TUN>>(*tun),
                                             [this](dataplane::ByteView p, const auto&) { (void)sock->Write(p); });
  }
  void start() {
    out = std::thread([this] { pump->Run(); });
    in = std::thread([this] {
      std::vector<std::vector<uint8_t>> bufs(32, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> views(bufs.begin(), bufs.end());
      std::vector<size_t> sizes(32);
      std::vector<std::span<uint8_t>> got(32);
      dataplane::BatchConn conn(*sock);
      for (;;) {
        auto n = conn.ReadBatch(views, sizes, base::Context());
        if (!n) return;
        for (size_t i = 0; i < *n; i++) got[i] = views[i].first(sizes[i]);
        pump->HandleInboundBatch(std::span(got).first(*n));
      }
    });
  }
  ~End() {
    if (pump) pump->Close();
    if (sock) sock->Close();
    if (tun) (void)tun->Close();
    if (out.joinable()) out.join();
    if (in.joinable()) in.join();
  }
};

class PumpNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    std::string tag = std::to_string(::getpid());
    nsA = std::make_unique<NetNS>("kpa" + tag);
    nsB = std::make_unique<NetNS>("kpb" + tag);
    ASSERT_TRUE(nsA->ok() && nsB->ok());
    ASSERT_TRUE(interop::link(*nsA, "kva" + tag, "172.31.250.1/30", *nsB, "kvb" + tag, "172.31.250.2/30"));

    base::AddrPort aAddr{base::IPAddr::V4(172, 31, 250, 1), 4500}, bAddr{base::IPAddr::V4(172, 31, 250, 2), 4500};
    a.open(*nsA, "kta", aAddr, bAddr);
    b.open(*nsB, "ktb", bAddr, aAddr);
    ASSERT_EQ(nsA->exec("ip addr add 10.99.0.1/24 dev kta"), 0);
    ASSERT_EQ(nsA->exec("ip link set kta up"), 0);
    ASSERT_EQ(nsB->exec("ip addr add 10.99.0.2/24 dev ktb"), 0);
    ASSERT_EQ(nsB->exec("ip link set ktb up"), 0);

    auto sa = makeChild(20, 256, 0xa0000001, 0xb0000001, 1);
    ta = tunnelFor(sa);
    tb = tunnelFor(mirror(sa));
    a.pump->AddTunnel(ta);
    b.pump->AddTunnel(tb);
    a.start();
    b.start();
  }

  static std::shared_ptr<espTunnel> tunnelFor(const ChildSA& c) {
    return std::make_shared<espTunnel>(*BuildESPSA(c), c.InboundSPI,
                                       std::vector<base::Prefix>{*base::Prefix::Parse("0.0.0.0/0")}, std::nullopt, false);
  }

  std::unique_ptr<NetNS> nsA, nsB;
  End a, b;  // destroyed before the namespaces
  std::shared_ptr<espTunnel> ta, tb;
};

TEST_F(PumpNamespaces, PingCrossesBothPumps) {
  ASSERT_EQ(nsA->exec("ping -c 5 -i 0.2 -W 2 10.99.0.2"), 0);
  ASSERT_EQ(nsB->exec("ping -c 3 -i 0.2 -W 2 -s 1300 10.99.0.1"), 0);
  auto sa = a.pump->Stats();
  auto sb = b.pump->Stats();
  EXPECT_GE(sa.Total.TxPackets, 8u);
  EXPECT_GE(sa.Total.RxPackets, 8u);
  EXPECT_GE(sb.Total.RxPackets, 8u);
  EXPECT_GE(sb.Total.RxBytes, 5 * 84u + 3 * 1328u);
  EXPECT_EQ(sa.Drops["decap_failed"] + sb.Drops["decap_failed"], 0u);
  EXPECT_EQ(sa.Drops["unknown_key"] + sb.Drops["unknown_key"], 0u);
}

TEST_F(PumpNamespaces, RekeyUnderTrafficLosesNothing) {
  std::atomic<int> pingResult{-1};
  std::thread pinger([&] { pingResult = nsA->exec("ping -c 150 -i 0.01 -W 2 10.99.0.2"); });
  std::this_thread::sleep_for(500ms);

  auto fresh = makeChild(28, 0, 0xa0000002, 0xb0000002, 9);
  auto na = tunnelFor(fresh), nb = tunnelFor(mirror(fresh));
  // Inbound SPIs first on both ends, then switch the routes, then retire the old SAs.
  a.pump->AddInboundKey(na->InboundKey(), na);
  b.pump->AddInboundKey(nb->InboundKey(), nb);
  a.pump->AddTunnel(na);
  b.pump->AddTunnel(nb);
  std::this_thread::sleep_for(200ms);
  a.pump->RemoveTunnel(ta);
  b.pump->RemoveTunnel(tb);
  pinger.join();
  EXPECT_EQ(pingResult, 0) << "ping lost packets across the switch-over";

  auto sa = a.pump->Stats();
  EXPECT_EQ(sa.Tunnels, 1);
  EXPECT_GE(sa.Total.RxPackets, 150u);  // old and new tunnels together
  EXPECT_GT(a.pump->TunnelStatsOf(na)->RxPackets, 0u);
  EXPECT_EQ(sa.Drops["decap_failed"] + b.pump->Stats().Drops["decap_failed"], 0u);
}

}  // namespace
}  // namespace kestrune::ike
