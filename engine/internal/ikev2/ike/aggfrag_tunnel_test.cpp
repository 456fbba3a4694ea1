#include "engine/internal/ikev2/ike/aggfrag_tunnel.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "engine/dataplane/memdevice.h"
#include "engine/internal/ikev2/ike/client.h"

namespace kestrune::ike {
namespace {

using namespace std::chrono_literals;
using dataplane::testPacket;
using dataplane::UDPAddr;

ChildSA gcmChild() {
  auto sel = SelectESPSuite(std::vector<payload::Proposal>{payload::Proposal{
      1, payload::ProtocolID::ESP, {1, 2, 3, 4}, {{payload::TransformType::ENCR, 20, 256}}}});
  EXPECT_TRUE(sel.has_value());
  ChildSA c;
  c.InboundSPI = 0xc0000001;
  c.OutboundSPI = 0xd0000001;
  c.Suite = sel->suite;
  auto fill = [](size_t n, uint8_t s) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(s * 31 + i);
    return b;
  };
  c.EncKeyOut = fill(c.Suite.encKeyLen(), 1);
  c.EncKeyIn = fill(c.Suite.encKeyLen(), 2);
  return c;
}

ChildSA mirrored(ChildSA c) {
  std::swap(c.InboundSPI, c.OutboundSPI);
  std::swap(c.EncKeyIn, c.EncKeyOut);
  std::swap(c.IntegKeyIn, c.IntegKeyOut);
  return c;
}

std::vector<base::Prefix> anyPrefixes() { return {*base::Prefix::Parse("0.0.0.0/0"), *base::Prefix::Parse("::/0")}; }
const UDPAddr kPeer{*base::IPAddr::Parse("192.0.2.1"), 4500};

std::shared_ptr<aggfragTunnel> aggTunnel(const ChildSA& c) {
  return std::make_shared<aggfragTunnel>(*BuildESPSA(c), c.InboundSPI, anyPrefixes(), kPeer, false);
}

std::shared_ptr<pacedTunnel> paced(const ChildSA& c, int64_t rate) {
  return std::make_shared<pacedTunnel>(*BuildESPSA(c), c.InboundSPI, anyPrefixes(), kPeer, false, rate);
}

// The size of the ESP packet that carries an n-octet payload with this suite.
size_t espLen(size_t n) { return (*BuildESPSA(gcmChild()))->Encapsulate(Bytes(n, 0), esp::kNextAggfrag)->size(); }

// DecapsulateMulti's packets, copied.
base::Result<std::vector<Bytes>> openAll(aggfragTunnel& t, Bytes esp) {
  std::vector<ByteView> views;
  if (base::Error e = t.DecapsulateMulti(esp, views)) return base::Fail(e);
  std::vector<Bytes> out;
  for (ByteView v : views) out.emplace_back(v.begin(), v.end());
  return out;
}

TEST(Pacing, RateToIntervalAndPayloadsPerTick) {
  const struct {
    int64_t rate;
    std::chrono::nanoseconds interval;
    int perTick;
  } cases[] = {
      {1'000'000, 1400us, 1},           // one 1400-octet payload every 1.4 ms
      {100'000'000, 100us, 8},          // 14 µs each: 8 payloads per 100 µs tick
      {14'000'000, 100us, 1},           // exactly the shortest interval
      {14'000'001, 100us, 2},           // just below it
      {1, 1400s, 1},
      {0, 0ns, 0},                      // never sends
      {-5, 0ns, 0},
      {10'000'000'000'000, 100us, kMaxPerTick},  // 0 ns per payload: capped
  };
  for (const auto& tc : cases) {
    Pacing p = pacingFor(tc.rate, 1400);
    EXPECT_EQ(p.interval, tc.interval) << tc.rate;
    EXPECT_EQ(p.perTick, tc.perTick) << tc.rate;
  }
}

TEST(AggfragTunnel, OnePacketPerPayloadPaddedInside) {
  ChildSA c = gcmChild();
  auto client = aggTunnel(c);
  auto gateway = aggTunnel(mirrored(c));
  const Bytes small = testPacket("10.0.0.2", "192.0.2.9", 60);
  const Bytes v6 = testPacket("2001:db8::2", "2001:db8::9", 300);

  auto plain = client->Encapsulate(small);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), espLen(60 + 4));  // the packet and the AGGFRAG header
  EXPECT_EQ(*openAll(*gateway, *plain), std::vector<Bytes>{small});

  auto padded = client->EncapsulatePadded(small, 1400);
  Bytes appended;
  ASSERT_FALSE(client->AppendEncapsulated(appended, v6, 1400));
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), espLen(1400));
  EXPECT_EQ(appended.size(), padded->size());  // the sizes no longer tell the packets apart
  EXPECT_EQ(*openAll(*gateway, *padded), std::vector<Bytes>{small});
  EXPECT_EQ(*openAll(*gateway, appended), std::vector<Bytes>{v6});

  // A padded length below the packet's changes nothing.
  auto under = client->EncapsulatePadded(v6, 100);
  EXPECT_EQ(under->size(), espLen(300 + 4));
  EXPECT_FALSE(client->Encapsulate({}));
}

TEST(AggfragTunnel, OtherNextHeadersAndBadPayloads) {
  ChildSA c = gcmChild();
  auto gateway = aggTunnel(mirrored(c));
  auto sender = BuildESPSA(c);
  const Bytes pkt = testPacket("10.0.0.2", "192.0.2.9", 60);
  Bytes filled = pkt;
  filled.resize(200, 0);
  const struct {
    const char* name;
    Bytes payload;
    uint8_t next;
    std::vector<Bytes> want;
    std::string err;
  } cases[] = {
      {"plain IPv4 with fill", filled, esp::kNextIPv4, {pkt}, ""},
      {"IPv4 shorter than declared", Bytes(pkt.begin(), pkt.begin() + 30), esp::kNextIPv4, {},
       "ike: inner packet does not match its declared length"},
      {"dummy", {}, esp::kNextNone, {}, "dataplane: dummy packet"},
      {"unknown next header", pkt, 17, {}, "ike: inner packet does not match its declared length"},
      {"AGGFRAG sub-type 1", Bytes{1, 0, 0, 0, 0}, esp::kNextAggfrag, {}, "aggfrag: unsupported sub-type"},
      {"AGGFRAG unknown block", Bytes{0, 0, 0, 0, 0x77, 0}, esp::kNextAggfrag, {}, "aggfrag: unknown data block type"},
      {"AGGFRAG padding only", Bytes{0, 0, 0, 0, 0, 0, 0}, esp::kNextAggfrag, {}, ""},
  };
  for (const auto& tc : cases) {
    auto e = (*sender)->Encapsulate(tc.payload, tc.next);
    ASSERT_TRUE(e) << tc.name;
    auto got = openAll(*gateway, *e);
    EXPECT_EQ(got ? "" : got.error().message(), tc.err) << tc.name;
    if (got) {
      EXPECT_EQ(*got, tc.want) << tc.name;
    }
  }
  // An unauthentic packet never reaches the reassembler.
  auto e = (*sender)->Encapsulate(Bytes{0, 0, 0, 0}, esp::kNextAggfrag);
  (*e)[20] ^= 1;
  EXPECT_FALSE(openAll(*gateway, *e));
}

TEST(AggfragTunnel, InnerMTULeavesRoomForTheHeader) {
  ChildSA c = gcmChild();
  auto plain = std::make_shared<espTunnel>(*BuildESPSA(c), c.InboundSPI, anyPrefixes(), kPeer, false);
  auto agg = aggTunnel(c);
  std::shared_ptr<espTunnel> asEsp = agg;  // how the session holds it
  EXPECT_EQ(*asEsp->InnerMTU(false), *plain->InnerMTU(false) - 4);
  EXPECT_EQ(*asEsp->InnerMTU(true), *plain->InnerMTU(true) - 4);
}

struct Captured {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> pkts;
  std::vector<std::optional<UDPAddr>> peers;
  dataplane::Sender sender() {
    return [this](ByteView p, const std::optional<UDPAddr>& peer) {
      std::lock_guard lk(mu);
      pkts.emplace_back(p.begin(), p.end());
      peers.push_back(peer);
      cv.notify_all();
    };
  }
};

// Every tick sends one payload of exactly 1400 octets, traffic or not; packets are split
// across payloads where they do not fit and come out whole at the gateway.
TEST(PacedTunnel, FixedSizePayloadsEveryTick) {
  ChildSA c = gcmChild();
  auto client = paced(c, 1'000'000);
  auto gateway = aggTunnel(mirrored(c));
  const Bytes a = testPacket("10.0.0.2", "192.0.2.9", 600);
  const Bytes b = testPacket("2001:db8::2", "2001:db8::9", 1000);
  const Bytes d = testPacket("10.0.0.2", "192.0.2.9", 60);
  ASSERT_TRUE(client->Enqueue(a));
  ASSERT_TRUE(client->Enqueue(b));
  ASSERT_TRUE(client->Enqueue(d));

  Captured cap;
  auto send = cap.sender();
  for (int i = 0; i < 4; i++) client->Tick(send);
  ASSERT_EQ(cap.pkts.size(), 4u);
  EXPECT_EQ(client->Sent(), 4u);
  for (const Bytes& p : cap.pkts) EXPECT_EQ(p.size(), espLen(1400));
  EXPECT_EQ(cap.peers[0], kPeer);
  const std::vector<std::vector<Bytes>> want = {{a}, {b, d}, {}, {}};
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(*openAll(*gateway, cap.pkts[i]), want[i]) << i;
}

// A peer whose USE_AGGFRAG flags forbid splitting gets every packet whole: one that does
// not fit waits for the next payload, one longer than a payload is dropped.
TEST(PacedTunnel, PeerThatForbidsSplittingGetsWholePackets) {
  ChildSA c = gcmChild();
  ClientResult r;
  r.InboundSPI = c.InboundSPI;
  r.AggFrag = true;
  r.AggFragFlags = 0x01;
  r.IPTFSRate = 1'000'000;
  auto client = std::dynamic_pointer_cast<pacedTunnel>(makeTunnel(r, *BuildESPSA(c), anyPrefixes(), kPeer, false));
  ASSERT_TRUE(client);
  auto gateway = aggTunnel(mirrored(c));
  const Bytes a = testPacket("10.0.0.2", "192.0.2.9", 600);
  const Bytes b = testPacket("2001:db8::2", "2001:db8::9", 1000);
  const Bytes big = testPacket("10.0.0.2", "192.0.2.9", 2000);
  const Bytes d = testPacket("10.0.0.2", "192.0.2.9", 60);
  for (const Bytes* p : {&a, &b, &big, &d}) ASSERT_TRUE(client->Enqueue(*p));

  Captured cap;
  auto send = cap.sender();
  for (int i = 0; i < 3; i++) client->Tick(send);
  ASSERT_EQ(cap.pkts.size(), 3u);
  for (const Bytes& p : cap.pkts) EXPECT_EQ(p.size(), espLen(1400));
  const std::vector<std::vector<Bytes>> want = {{a}, {b, d}, {}};
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(*openAll(*gateway, cap.pkts[i]), want[i]) << i;
  EXPECT_EQ(client->Dropped(), 1u);
}

// Once replaced, a paced tunnel sends what it holds, the tail of a split packet too, and
// then falls silent.
TEST(PacedTunnel, RetiredSendsWhatItHoldsThenNothing) {
  ChildSA c = gcmChild();
  auto client = paced(c, 1'000'000);
  auto gateway = aggTunnel(mirrored(c));
  const Bytes a = testPacket("10.0.0.2", "192.0.2.9", 1000);
  const Bytes b = testPacket("10.0.0.2", "192.0.2.9", 1000);
  ASSERT_TRUE(client->Enqueue(a));
  ASSERT_TRUE(client->Enqueue(b));
  client->Retire();
  Captured cap;
  auto send = cap.sender();
  for (int i = 0; i < 5; i++) client->Tick(send);
  ASSERT_EQ(cap.pkts.size(), 2u);
  EXPECT_EQ(*openAll(*gateway, cap.pkts[0]), std::vector<Bytes>{a});
  EXPECT_EQ(*openAll(*gateway, cap.pkts[1]), std::vector<Bytes>{b});
}

TEST(PacedTunnel, FullQueueRefusesAndRecovers) {
  ChildSA c = gcmChild();
  auto client = paced(c, 100'000'000);  // 8 payloads per tick
  auto gateway = aggTunnel(mirrored(c));
  std::vector<Bytes> pkts;
  for (size_t i = 0; i < pacedTunnel::kQueue + 1; i++) pkts.push_back(testPacket("10.0.0.2", "192.0.2.9", 100 + i));
  for (size_t i = 0; i < pacedTunnel::kQueue; i++) ASSERT_TRUE(client->Enqueue(pkts[i])) << i;
  EXPECT_FALSE(client->Enqueue(pkts.back()));

  Captured cap;
  auto send = cap.sender();
  std::vector<Bytes> got;
  for (int tick = 0; tick < 100 && got.size() < pacedTunnel::kQueue; tick++) {
    size_t before = cap.pkts.size();
    client->Tick(send);
    EXPECT_EQ(cap.pkts.size(), before + 8);
    for (size_t i = before; i < cap.pkts.size(); i++) {
      auto opened = openAll(*gateway, cap.pkts[i]);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      for (Bytes& p : *opened) got.push_back(std::move(p));
    }
  }
  EXPECT_EQ(got, std::vector<Bytes>(pkts.begin(), pkts.end() - 1));
  EXPECT_TRUE(client->Enqueue(pkts.back()));  // room again, in recycled buffers
}

TEST(PacedTunnel, StartStop) {
  ChildSA c = gcmChild();
  {
    // Never started: stopping returns at once and nothing starts afterwards.
    auto t = paced(c, 1'000'000);
    t->StopPacing();
    Captured cap;
    t->StartPacing(cap.sender());
    t->StopPacing();
    EXPECT_EQ(t->Sent(), 0u);
  }
  {
    // No rate: nothing is queued for a task that would never send.
    auto t = paced(c, 0);
    EXPECT_FALSE(t->Enqueue(testPacket("10.0.0.2", "192.0.2.9")));
    Captured cap;
    t->StartPacing(cap.sender());
    t->StopPacing();
  }
  auto t = paced(c, 1'000'000);
  Captured cap;
  t->StartPacing(cap.sender());
  t->StartPacing(cap.sender());  // once only
  {
    std::unique_lock lk(cap.mu);
    // The deadline only bounds a hang; padding leaves with no traffic at all.
    ASSERT_TRUE(cap.cv.wait_for(lk, 30s, [&] { return cap.pkts.size() >= 3; }));
  }
  t->StopPacing();
  size_t after = t->Sent();
  EXPECT_GE(after, 3u);
  t->StopPacing();
  EXPECT_EQ(t->Sent(), after);  // the task has ended
}

}  // namespace
}  // namespace kestrune::ike
