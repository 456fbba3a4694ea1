// Two pumps with mirrored SAs over real TUN devices in two network namespaces, joined by a
// UDP socket pair on a veth link: ping crosses both pumps, a rekey switch-over under
// traffic loses nothing, and full-size packets never make an outer datagram above the
// link's 1500 octets. Needs root.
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

ChildSA makeChild(uint16_t encr, uint16_t bits, uint32_t in, uint32_t out, uint8_t seed, uint16_t integ = 0) {
  std::vector<payload::Transform> ts = {{payload::TransformType::ENCR, encr, bits}};
  if (integ) ts.push_back({payload::TransformType::INTEG, integ, 0});
  auto sel = SelectESPSuite(std::vector<payload::Proposal>{payload::Proposal{1, payload::ProtocolID::ESP, {1, 2, 3, 4}, ts}});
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
  c.IntegKeyOut = Bytes(c.Suite.integKeyLen(), static_cast<uint8_t>(seed + 2));
  c.IntegKeyIn = Bytes(c.Suite.integKeyLen(), static_cast<uint8_t>(seed + 3));
  return c;
}

ChildSA mirror(ChildSA c) {
  std::swap(c.InboundSPI, c.OutboundSPI);
  std::swap(c.EncKeyIn, c.EncKeyOut);
  std::swap(c.IntegKeyIn, c.IntegKeyOut);
  return c;
}

std::shared_ptr<espTunnel> tunnelFor(const ChildSA& c) {
  return std::make_shared<espTunnel>(*BuildESPSA(c), c.InboundSPI,
                                     std::vector<base::Prefix>{*base::Prefix::Parse("0.0.0.0/0")}, std::nullopt, false);
}

// One end: TUN, connected UDP socket, pump, outbound and inbound tasks.
struct End {
  std::unique_ptr<dataplane::TUN> tun;
  std::unique_ptr<base::UDPSocket> sock;
  std::unique_ptr<dataplane::Pump> pump;
  std::thread out, in;
  std::atomic<size_t> largest{0};  // the longest UDP payload received

  void open(const NetNS& ns, const std::string& tunName, base::AddrPort local, base::AddrPort remote,
            int mtu = dataplane::kTUNMTU) {
    interop::inside(ns, [&] {
      auto t = dataplane::OpenTUN(tunName, mtu);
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
      // Room for any datagram, so that an oversized one is seen whole.
      std::vector<std::vector<uint8_t>> bufs(32, std::vector<uint8_t>(65535));
      std::vector<std::span<uint8_t>> views(bufs.begin(), bufs.end());
      std::vector<size_t> sizes(32);
      std::vector<std::span<uint8_t>> got(32);
      dataplane::BatchConn conn(*sock);
      for (;;) {
        auto n = conn.ReadBatch(views, sizes, base::Context());
        if (!n) return;
        for (size_t i = 0; i < *n; i++) {
          got[i] = views[i].first(sizes[i]);
          if (sizes[i] > largest.load()) largest.store(sizes[i]);
        }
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

// Both ends size their adapter and too-big replies with the tunnel's inner MTU. A ping of
// exactly that size must cross in both directions (it is not refused locally) and every
// ESP datagram it makes must fit the 1500-octet link with its outer headers: a larger one
// would have been fragmented on the way and reassembled before the receiving socket, so
// the receiver's datagram lengths show it. One octet more is refused before it leaves.
TEST(PumpMTU, FullSizePacketsFitTheOuterLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  struct Case {
    const char* name;
    uint16_t encr, bits, integ;
    bool outer6;
  };
  const Case kCases[] = {
      {"AES-GCM over IPv4", 20, 256, 0, false},
      {"AES-GCM over IPv6", 20, 256, 0, true},
      {"AES-CBC/SHA-512 over IPv4", 12, 256, 14, false},
      {"AES-CBC/SHA-512 over IPv6", 12, 256, 14, true},
  };
  std::string tag = std::to_string(::getpid());
  for (size_t i = 0; i < std::size(kCases); i++) {
    const Case& c = kCases[i];
    SCOPED_TRACE(c.name);
    std::string id = tag + "m" + std::to_string(i);
    NetNS nsA("kma" + id), nsB("kmb" + id);
    ASSERT_TRUE(nsA.ok() && nsB.ok());
    base::AddrPort aAddr, bAddr;
    if (c.outer6) {
      ASSERT_TRUE(interop::link(nsA, "kmva" + id, "fd00:31:250::1/64 nodad", nsB, "kmvb" + id, "fd00:31:250::2/64 nodad"));
      aAddr = {*base::IPAddr::Parse("fd00:31:250::1"), 4500};
      bAddr = {*base::IPAddr::Parse("fd00:31:250::2"), 4500};
    } else {
      ASSERT_TRUE(interop::link(nsA, "kmva" + id, "172.31.251.1/30", nsB, "kmvb" + id, "172.31.251.2/30"));
      aAddr = {base::IPAddr::V4(172, 31, 251, 1), 4500};
      bAddr = {base::IPAddr::V4(172, 31, 251, 2), 4500};
    }
    ASSERT_EQ(nsA.output("cat /sys/class/net/kmva" + id + "/mtu"), "1500\n");

    auto sa = makeChild(c.encr, c.bits, 0xa0000011, 0xb0000011, 3, c.integ);
    auto ta = tunnelFor(sa), tb = tunnelFor(mirror(sa));
    auto mtu = ta->InnerMTU(c.outer6);
    ASSERT_TRUE(mtu.has_value());
    End a, b;
    a.open(nsA, "ktma", aAddr, bAddr, *mtu);
    b.open(nsB, "ktmb", bAddr, aAddr, *mtu);
    ASSERT_TRUE(a.pump && b.pump);
    a.pump->SetInnerMTU(*mtu);
    b.pump->SetInnerMTU(*mtu);
    a.pump->AddTunnel(ta);
    b.pump->AddTunnel(tb);
    ASSERT_EQ(nsA.exec("ip addr add 10.99.1.1/24 dev ktma"), 0);
    ASSERT_EQ(nsB.exec("ip addr add 10.99.1.2/24 dev ktmb"), 0);
    a.start();
    b.start();

    // An echo request of exactly the MTU (20 IP + 8 ICMP + payload), not fragmented.
    std::string size = std::to_string(*mtu - 28);
    EXPECT_EQ(nsA.exec("ping -c 3 -i 0.2 -W 2 -M do -s " + size + " 10.99.1.2"), 0);
    EXPECT_NE(nsA.exec("ping -c 1 -W 1 -M do -s " + std::to_string(*mtu - 27) + " 10.99.1.2"), 0);
    EXPECT_GE(b.pump->Stats().Total.RxPackets, 3u);
    EXPECT_GE(a.pump->Stats().Total.RxPackets, 3u);

    size_t outerHeaders = (c.outer6 ? 40 : 20) + 8;
    for (End* e : {&a, &b}) {
      size_t outer = e->largest.load() + outerHeaders;
      EXPECT_LE(outer, 1500u);
      EXPECT_GT(outer, 1500u - 16);  // and the MTU leaves no more room than the padding needs
    }
  }
}

}  // namespace
}  // namespace kestrune::ike
