#include "engine/dataplane/shaper.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/dataplane/memdevice.h"

namespace kestrune::dataplane {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::system_clock::time_point t{std::chrono::hours(24 * 365 * 50)};
  std::function<std::chrono::system_clock::time_point()> fn() {
    return [this] { return t; };
  }
};

// A UDP packet of len octets between the two addresses with the given ports.
Bytes udp(const char* src, const char* dst, uint16_t sport, uint16_t dport, size_t len = 100) {
  Bytes p = testPacket(src, dst, len);
  size_t at = 40;
  if ((p[0] >> 4) == 4) {
    at = 20;
    p[6] = p[7] = 0;  // the first (or only) fragment
  }
  p[at] = static_cast<uint8_t>(sport >> 8);
  p[at + 1] = static_cast<uint8_t>(sport);
  p[at + 2] = static_cast<uint8_t>(dport >> 8);
  p[at + 3] = static_cast<uint8_t>(dport);
  return p;
}

TEST(FlowShaper, BudgetPerFlow) {
  FakeClock clock;
  FlowShaper s({.Bytes = 3000, .Now = clock.fn()});
  const Bytes small = udp("10.0.0.2", "192.0.2.1", 40000, 443);
  // Budget before each packet: 3000, 1600, 200, -1200.
  EXPECT_EQ(s.Target(small, 1400), 1400u);
  EXPECT_EQ(s.Target(small, 1400), 1400u);
  EXPECT_EQ(s.Target(small, 1400), 1400u);
  EXPECT_EQ(s.Target(small, 1400), 0u);
  // Another port is another flow with a budget of its own; IPv6 too.
  EXPECT_EQ(s.Target(udp("10.0.0.2", "192.0.2.1", 40001, 443), 1400), 1400u);
  EXPECT_EQ(s.Target(udp("2001:db8::2", "2001:db8::1", 40000, 443), 1400), 1400u);
  // Quiet for less than 30 s: still spent. For 30 s: a new flow.
  clock.t += 29s;
  EXPECT_EQ(s.Target(small, 1400), 0u);
  clock.t += 30s;
  EXPECT_EQ(s.Target(small, 1400), 1400u);
  // A packet at or above the full size is never padded but spends its own length.
  FlowShaper big({.Bytes = 3000, .Now = clock.fn()});
  const Bytes full = udp("10.0.0.3", "192.0.2.1", 1, 2, 1400);
  EXPECT_EQ(big.Target(full, 1400), 0u);
  EXPECT_EQ(big.Target(full, 1400), 0u);  // budget 200 left
  EXPECT_EQ(big.Target(udp("10.0.0.3", "192.0.2.1", 1, 2), 1400), 1400u);
  EXPECT_EQ(big.Target(udp("10.0.0.3", "192.0.2.1", 1, 2), 1400), 0u);
}

TEST(FlowShaper, WhatIsShapedAtAll) {
  FakeClock clock;
  Bytes fragment = udp("10.0.0.2", "192.0.2.1", 5000, 53);
  fragment[7] = 10;  // fragment offset 80: no ports of its own
  Bytes icmp = testPacket("10.0.0.2", "192.0.2.1");
  icmp[9] = 1;
  Bytes badIHL = udp("10.0.0.2", "192.0.2.1", 1, 2, 30);
  badIHL[0] = 0x48;  // 32-octet header in a 30-octet packet
  const struct {
    const char* name;
    int64_t budget;
    Bytes pkt;
    int full;
    size_t want;
  } cases[] = {
      {"off", 0, udp("10.0.0.2", "192.0.2.1", 1, 2), 1400, 0},
      {"no full size", 3000, udp("10.0.0.2", "192.0.2.1", 1, 2), 0, 0},
      {"not IP", 3000, Bytes(60, 0x50), 1400, 0},
      {"IPv4 header longer than the packet", 3000, badIHL, 1400, 0},
      {"IPv6 shorter than its header", 3000, Bytes{0x60, 0, 0, 0}, 1400, 0},
      {"later fragment", 3000, fragment, 1400, 1400},
      {"no ports", 3000, icmp, 1400, 1400},
  };
  for (const auto& tc : cases) {
    FlowShaper s({.Bytes = tc.budget, .Now = clock.fn()});
    EXPECT_EQ(s.Target(tc.pkt, tc.full), tc.want) << tc.name;
  }

  // A later fragment is a flow of its own, with ports 0: two of them share one budget,
  // apart from the first fragment's.
  FlowShaper s({.Bytes = 150, .Now = clock.fn()});
  Bytes other = fragment;
  other[7] = 20;
  EXPECT_EQ(s.Target(fragment, 100), 0u);  // as long as the full size: spends 100
  EXPECT_EQ(s.Target(other, 120), 120u);   // budget 50 left
  EXPECT_EQ(s.Target(other, 120), 0u);
  EXPECT_EQ(s.Target(udp("10.0.0.2", "192.0.2.1", 5000, 53), 120), 120u);
}

TEST(FlowShaper, MapStaysBounded) {
  FakeClock clock;
  FlowShaper s({.Bytes = 3000, .MaxFlows = 2, .Now = clock.fn()});
  s.Target(udp("10.0.0.2", "192.0.2.1", 1, 1), 1400);
  s.Target(udp("10.0.0.2", "192.0.2.1", 2, 1), 1400);
  EXPECT_EQ(s.Flows(), 2u);
  s.Target(udp("10.0.0.2", "192.0.2.1", 3, 1), 1400);  // a third empties the map first
  EXPECT_EQ(s.Flows(), 1u);

  // Idle flows go at the sweep every 1024 calls.
  FlowShaper sw({.Bytes = 3000, .Now = clock.fn()});
  for (uint16_t p = 0; p < 100; p++) sw.Target(udp("10.0.0.2", "192.0.2.1", p, 1), 1400);
  clock.t += 31s;
  const Bytes live = udp("10.0.0.9", "192.0.2.1", 9, 9);
  for (int i = 0; i < 923; i++) sw.Target(live, 1400);
  EXPECT_EQ(sw.Flows(), 101u);
  sw.Target(live, 1400);  // the 1024th call
  EXPECT_EQ(sw.Flows(), 1u);
}

// A tunnel that records the padded length the pump asks for.
class PadRecorder : public Tunnel, public AppendTunnel {
 public:
  base::Result<std::span<uint8_t>> Decapsulate(std::span<uint8_t> esp) override { return esp; }
  base::Result<Bytes> Encapsulate(ByteView inner) override { return Bytes(inner.begin(), inner.end()); }
  base::Error AppendEncapsulated(Bytes& dst, ByteView inner, size_t paddedLen) override {
    padded.push_back(paddedLen);
    dst.assign(inner.begin(), inner.end());
    return {};
  }
  uint32_t InboundKey() const override { return 1; }
  std::optional<UDPAddr> PeerAddr() const override { return std::nullopt; }
  std::vector<base::Prefix> Routes() const override { return {*base::Prefix::Parse("0.0.0.0/0")}; }
  std::vector<size_t> padded;
};

TEST(FlowShaper, PumpPadsToItsInnerMTU) {
  auto dev = std::make_shared<MemDevice>();
  Pump pump(dev, [](ByteView, const std::optional<UDPAddr>&) {});
  FakeClock clock;
  pump.SetShaper(std::make_shared<FlowShaper>(ShapeConfig{.Bytes = 3000, .Now = clock.fn()}));
  auto t = std::make_shared<PadRecorder>();
  pump.AddTunnel(t);
  auto run = [&](int mtu) {
    pump.SetInnerMTU(mtu);
    for (int i = 0; i < 4; i++) dev->Inject(udp("10.0.0.2", "192.0.2.1", static_cast<uint16_t>(mtu), 443));
    std::thread r([&] { pump.Run(); });
    dev->Drained();
    pump.Close();
    dev->Close();
    r.join();
  };
  run(1400);
  EXPECT_EQ(t->padded, (std::vector<size_t>{1400, 1400, 1400, 0}));
}

}  // namespace
}  // namespace kestrune::dataplane
