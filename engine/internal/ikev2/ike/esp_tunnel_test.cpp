#include "engine/internal/ikev2/ike/esp_tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/dataplane/memdevice.h"

namespace kestrune::ike {
namespace {

using dataplane::MemDevice;
using dataplane::testPacket;
using dataplane::UDPAddr;

ChildSA child(uint16_t encr, uint16_t bits, uint16_t integ, uint32_t in, uint32_t out, uint8_t seed) {
  auto sel = SelectESPSuite(std::vector<payload::Proposal>{payload::Proposal{
      1, payload::ProtocolID::ESP, {1, 2, 3, 4},
      integ ? std::vector<payload::Transform>{{payload::TransformType::ENCR, encr, bits},
                                              {payload::TransformType::INTEG, integ, 0}}
            : std::vector<payload::Transform>{{payload::TransformType::ENCR, encr, bits}}}});
  EXPECT_TRUE(sel.has_value());
  ChildSA c;
  c.InboundSPI = in;
  c.OutboundSPI = out;
  c.Suite = sel->suite;
  auto fill = [](size_t n, uint8_t s) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(s * 31 + i);
    return b;
  };
  c.EncKeyOut = fill(c.Suite.encKeyLen(), seed);
  c.IntegKeyOut = fill(c.Suite.integKeyLen(), seed + 1);
  c.EncKeyIn = fill(c.Suite.encKeyLen(), seed + 2);
  c.IntegKeyIn = fill(c.Suite.integKeyLen(), seed + 3);
  return c;
}

// The gateway's view of the same Child SA.
ChildSA mirror(ChildSA c) {
  std::swap(c.InboundSPI, c.OutboundSPI);
  std::swap(c.EncKeyIn, c.EncKeyOut);
  std::swap(c.IntegKeyIn, c.IntegKeyOut);
  return c;
}

std::vector<base::Prefix> defaults() { return {*base::Prefix::Parse("0.0.0.0/0"), *base::Prefix::Parse("::/0")}; }

std::shared_ptr<espTunnel> tunnel(const ChildSA& c, std::optional<UDPAddr> peer = std::nullopt) {
  return std::make_shared<espTunnel>(*BuildESPSA(c), c.InboundSPI, defaults(), peer, false);
}

TEST(TrimToIP, DeclaredLengths) {
  Bytes v4 = testPacket("10.0.0.1", "10.0.0.2", 60);
  v4.resize(1400, 0);  // traffic-flow fill after the packet
  Bytes v6 = testPacket("2001:db8::1", "2001:db8::2", 100);
  v6.resize(120, 0);
  struct Case {
    const char* name;
    Bytes buf;
    std::optional<size_t> want;
  };
  Bytes shortTotal = testPacket("10.0.0.1", "10.0.0.2", 60);
  shortTotal[3] = 19;
  Bytes longTotal = testPacket("10.0.0.1", "10.0.0.2", 60);
  longTotal[3] = 61;
  Bytes v6Long = testPacket("2001:db8::1", "2001:db8::2", 100);
  v6Long[5] = 61;
  Case cases[] = {
      {"IPv4 with fill", v4, 60},
      {"IPv6 with fill", v6, 100},
      {"IPv4 total below header", shortTotal, std::nullopt},
      {"IPv4 total beyond buffer", longTotal, std::nullopt},
      {"IPv6 payload beyond buffer", v6Long, std::nullopt},
      {"IPv4 shorter than header", Bytes(19, 0x45), std::nullopt},
      {"IPv6 shorter than header", Bytes(39, 0x60), std::nullopt},
      {"other version", Bytes(60, 0x50), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (auto& c : cases) {
    auto got = TrimToIP(c.buf);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->size(), *c.want) << c.name;
    }
  }
}

TEST(EspTunnel, NextHeaderTrimmingAndErrors) {
  ChildSA c = child(20, 256, 0, 0xc1, 0xc2, 1);
  auto client = tunnel(c);
  auto gateway = std::make_shared<espTunnel>(*BuildESPSA(mirror(c)), 0xc2, defaults(), std::nullopt, false);

  Bytes v6 = testPacket("2001:db8::1", "2001:db8::2", 80);
  auto sealed = client->EncapsulatePadded(v6, 1400);
  ASSERT_TRUE(sealed.has_value());
  auto raw = gateway->SA().Decapsulate(*sealed);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->nextHeader, 41);
  EXPECT_EQ(raw->payload.size(), 1400u);

  auto again = client->EncapsulatePadded(v6, 1400);
  auto inner = gateway->Decapsulate(*again);
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(Bytes(inner->begin(), inner->end()), v6);  // fill trimmed away

  auto dummy = client->SA().Encapsulate(Bytes{}, 59);
  EXPECT_TRUE(errors::Is(gateway->Decapsulate(*dummy).error(), dataplane::ErrDummyPacket));
  auto garbled = client->SA().Encapsulate(Bytes(30, 0x45), 4);
  EXPECT_EQ(gateway->Decapsulate(*garbled).error().message(), "ike: inner packet does not match its declared length");
  // Only IP reaches the adapter: any other next header is refused, whatever it carries.
  for (uint8_t nh : {uint8_t(144), uint8_t(0), uint8_t(6), uint8_t(255)}) {
    auto other = client->SA().Encapsulate(testPacket("10.0.0.1", "10.0.0.2"), nh);
    auto got = gateway->Decapsulate(*other);
    ASSERT_FALSE(got.has_value()) << int(nh);
    EXPECT_TRUE(errors::Is(got.error(), ErrNextHeader));
    EXPECT_EQ(got.error().message(), fmt::format("ike: ESP next header is not IPv4 or IPv6: {}", nh));
  }

  ChildSA none;
  EXPECT_EQ(BuildESPSA(none).error().message(), "ike: child SA has no negotiated cipher");
}

TEST(EspTunnel, PeerAddressChangesOnlyWhenDifferent) {
  UDPAddr a{*base::IPAddr::Parse("198.51.100.1"), 4500};
  auto t = tunnel(child(28, 0, 0, 1, 2, 3), a);
  EXPECT_EQ(t->PeerAddr(), a);
  t->SetPeerAddr(std::nullopt);
  EXPECT_EQ(t->PeerAddr(), a);
  UDPAddr moved{a.addr, 4501};
  t->SetPeerAddr(moved);
  EXPECT_EQ(t->PeerAddr(), moved);
  EXPECT_FALSE(t->VerifyInboundSource());
  EXPECT_EQ(t->InboundKey(), 1u);
}

// Two pumps with mirrored SAs, joined by senders that hand each ESP packet to the other
// side's inbound path.
struct Link {
  Link(const ChildSA& c)
      : devA(std::make_shared<MemDevice>()),
        devB(std::make_shared<MemDevice>()),
        a(devA, [this](dataplane::ByteView p, const auto&) { deliver(b, p); }, {}, vlog::StructuredText(logs)),
        b(devB, [this](dataplane::ByteView p, const auto&) { deliver(a, p); }, {}, vlog::StructuredText(logs)) {
    ta = tunnel(c);
    tb = tunnel(mirror(c));
    a.AddTunnel(ta);
    b.AddTunnel(tb);
    runA = std::thread([this] { a.Run(); });
    runB = std::thread([this] { b.Run(); });
  }
  ~Link() {
    a.Close();
    b.Close();
    devA->Close();
    devB->Close();
    runA.join();
    runB.join();
  }
  void deliver(dataplane::Pump& to, dataplane::ByteView p) {
    Bytes copy(p.begin(), p.end());
    std::lock_guard lk(inboundMu);  // one inbound thread per pump at a time
    to.HandleInbound(copy);
  }
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();
  std::shared_ptr<MemDevice> devA, devB;
  dataplane::Pump a, b;
  std::shared_ptr<espTunnel> ta, tb;
  std::thread runA, runB;
  std::mutex inboundMu;
};

TEST(PumpPair, PacketsCrossBothWaysForEverySuite) {
  struct S {
    uint16_t encr, bits, integ;
  };
  for (S s : {S{20, 256, 0}, S{20, 128, 0}, S{28, 0, 0}, S{12, 256, 12}, S{12, 128, 2}, S{12, 256, 13}, S{12, 256, 14}}) {
    SCOPED_TRACE(fmt::format("{} {} {}", s.encr, s.bits, s.integ));
    Link l(child(s.encr, s.bits, s.integ, 0xa1, 0xb1, 7));
    Bytes ping = testPacket("10.20.30.201", "192.0.2.10", 84);
    Bytes pong = testPacket("192.0.2.10", "10.20.30.201", 84);
    Bytes ping6 = testPacket("2001:db8::2", "2001:db8:1::10", 104);
    l.devA->Inject(ping);
    l.devA->Inject(ping6);
    auto atB = l.devB->Written(2);
    ASSERT_EQ(atB.size(), 2u);
    EXPECT_EQ(atB[0], ping);
    EXPECT_EQ(atB[1], ping6);
    l.devB->Inject(pong);
    auto atA = l.devA->Written(1);
    ASSERT_EQ(atA.size(), 1u);
    EXPECT_EQ(atA[0], pong);
    auto sa = l.a.Stats().Total;
    EXPECT_EQ(sa.TxPackets, 2u);
    EXPECT_EQ(sa.TxBytes, 84u + 104u);
    EXPECT_EQ(sa.RxPackets, 1u);
    EXPECT_EQ(sa.RxBytes, 84u);
  }
}

TEST(PumpPair, ReplayIsCountedAndLogged) {
  ChildSA c = child(20, 256, 0, 0xa2, 0xb2, 9);
  auto dev = std::make_shared<MemDevice>();
  auto logs = std::make_shared<base::StringWriter>();
  dataplane::Pump p(dev, [](dataplane::ByteView, const auto&) {}, {}, vlog::StructuredText(logs));
  p.AddTunnel(tunnel(mirror(c)));
  auto sender = tunnel(c);
  auto pkt = *sender->Encapsulate(testPacket("10.0.0.1", "10.0.0.2"));
  Bytes copy = pkt;
  p.HandleInbound(pkt);
  p.HandleInbound(copy);
  EXPECT_EQ(dev->Written(1).size(), 1u);
  EXPECT_EQ(p.Drops(dataplane::DropReason::DecapFailed), 1u);
  EXPECT_NE(logs->str().find("dataplane: decap key 0xb2 failed: esp: replayed sequence"), std::string::npos)
      << logs->str();
}

// RFC 4303 dummy packets are padding traffic: dropped without a log line and counted,
// while they still show the peer alive. A non-IP next header never reaches the adapter.
TEST(PumpPair, DummyPacketsDroppedSilentlyAndOtherPayloadsRefused) {
  ChildSA c = child(20, 256, 0, 0xa5, 0xb5, 21);
  auto dev = std::make_shared<MemDevice>();
  auto logs = std::make_shared<base::StringWriter>();
  dataplane::Pump p(dev, [](dataplane::ByteView, const auto&) {}, {}, vlog::StructuredText(logs));
  auto receiver = tunnel(mirror(c));
  p.AddTunnel(receiver);
  auto sender = tunnel(c);
  for (int i = 0; i < 3; i++) {
    Bytes dummy = *sender->SA().Encapsulate(Bytes{}, 59);
    p.HandleInbound(dummy);
  }
  Bytes withFill = *sender->SA().EncapsulatePadded(Bytes(100, 0), 59, 400);  // dummy with fill
  p.HandleInbound(withFill);
  EXPECT_EQ(p.Drops(dataplane::DropReason::Dummy), 4u);
  EXPECT_EQ(p.Drops(dataplane::DropReason::DecapFailed), 0u);
  EXPECT_EQ(logs->str(), "");
  EXPECT_EQ(p.Stats().Drops["dummy"], 4u);
  EXPECT_EQ(p.TunnelStatsOf(receiver)->RxPackets, 4u);  // authentic traffic, no bytes delivered
  EXPECT_EQ(p.TunnelStatsOf(receiver)->RxBytes, 0u);

  Bytes tcp = *sender->SA().Encapsulate(testPacket("192.0.2.1", "10.0.0.2"), 6);
  p.HandleInbound(tcp);
  EXPECT_EQ(p.Drops(dataplane::DropReason::DecapFailed), 1u);
  EXPECT_NE(logs->str().find("failed: ike: ESP next header is not IPv4 or IPv6: 6"), std::string::npos) << logs->str();
  EXPECT_TRUE(dev->Written(0).empty());
}

// The inner MTU leaves room for the outer IP and UDP headers, the ESP header, IV, padding,
// trailer and ICV: a packet of exactly that size makes an outer datagram of at most
// 1500 octets, one octet more would not fit.
TEST(EspTunnel, InnerMTUFitsTheOuterPath) {
  struct Case {
    const char* name;
    uint16_t encr, bits, integ;
    bool outer6;
    int want;
  };
  const Case kCases[] = {
      {"AES-GCM over IPv4", 20, 256, 0, false, 1438},
      {"AES-GCM over IPv6", 20, 256, 0, true, 1418},
      {"ChaCha20-Poly1305 over IPv4", 28, 0, 0, false, 1438},
      {"AES-CBC/SHA-256 over IPv4", 12, 256, 12, false, 1422},
      {"AES-CBC/SHA-512 over IPv4", 12, 256, 14, false, 1406},
      {"AES-CBC/SHA-512 over IPv6", 12, 256, 14, true, 1390},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    auto t = tunnel(child(k.encr, k.bits, k.integ, 0xd1, 0xd2, 5));
    auto mtu = t->InnerMTU(k.outer6);
    ASSERT_TRUE(mtu.has_value()) << mtu.error().message();
    EXPECT_EQ(*mtu, k.want);
    size_t outerHeaders = (k.outer6 ? 40 : 20) + 8;
    auto full = t->Encapsulate(testPacket("10.0.0.1", "10.0.0.2", static_cast<size_t>(*mtu)));
    EXPECT_LE(full->size() + outerHeaders, 1500u);
    auto over = t->Encapsulate(testPacket("10.0.0.1", "10.0.0.2", static_cast<size_t>(*mtu) + 1));
    EXPECT_GT(over->size() + outerHeaders, 1500u);
  }
}

TEST(PumpPair, RekeySwitchOverLosesNothingInFlight) {
  ChildSA oldSA = child(20, 256, 0, 0xa3, 0xb3, 11);
  ChildSA newSA = child(28, 0, 0, 0xa4, 0xb4, 13);
  auto devB = std::make_shared<MemDevice>();
  dataplane::Pump b(devB, [](dataplane::ByteView, const auto&) {});
  auto bOld = tunnel(mirror(oldSA)), bNew = tunnel(mirror(newSA));
  b.AddTunnel(bOld);
  auto aOld = tunnel(oldSA), aNew = tunnel(newSA);

  // Packets sealed under the old SA are still in flight when the new one is added.
  std::vector<Bytes> inFlight;
  for (int i = 0; i < 50; i++) inFlight.push_back(*aOld->Encapsulate(testPacket("10.0.0.1", "10.0.0.2", 60 + i)));
  b.AddTunnel(bNew);
  for (int i = 0; i < 50; i++) {
    Bytes fresh = *aNew->Encapsulate(testPacket("10.0.0.1", "10.0.0.2", 200 + i));
    b.HandleInbound(inFlight[static_cast<size_t>(i)]);
    b.HandleInbound(fresh);
  }
  b.RemoveTunnel(bOld);
  EXPECT_EQ(devB->Written(100).size(), 100u);
  auto st = b.Stats();
  EXPECT_EQ(st.Total.RxPackets, 100u);
  EXPECT_EQ(st.Tunnels, 1);
  for (int k = 0; k < dataplane::kDropReasons; k++) EXPECT_EQ(b.Drops(static_cast<dataplane::DropReason>(k)), 0u);
}

}  // namespace
}  // namespace kestrune::ike
