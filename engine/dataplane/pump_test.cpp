#include "engine/dataplane/pump.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/bytes.h"
#include "engine/dataplane/memdevice.h"

namespace kestrune::dataplane {
namespace {

using namespace std::chrono_literals;

Bytes esp(uint32_t key, const Bytes& inner) {
  Bytes out(4 + inner.size());
  out[0] = static_cast<uint8_t>(key >> 24);
  out[1] = static_cast<uint8_t>(key >> 16);
  out[2] = static_cast<uint8_t>(key >> 8);
  out[3] = static_cast<uint8_t>(key);
  std::copy(inner.begin(), inner.end(), out.begin() + 4);
  return out;
}

// A tunnel whose "ESP" is the 4-octet key followed by the inner packet; a packet whose
// fifth octet is 0xff fails to decapsulate.
class FakeTunnel : public Tunnel, public SourceCheckedTunnel, public peerRoamer {
 public:
  FakeTunnel(uint32_t key, std::vector<const char*> routes, bool verify = false) : key_(key), verify_(verify) {
    for (auto r : routes) routes_.push_back(*base::Prefix::Parse(r));
  }
  base::Result<std::span<uint8_t>> Decapsulate(std::span<uint8_t> esp) override {
    if (esp.size() > 4 && esp[4] == 0xff) return base::Fail(errors::New("fake: bad packet"));
    return esp.subspan(4);
  }
  base::Result<Bytes> Encapsulate(ByteView inner) override {
    if (failEncap) return base::Fail(errors::New("fake: cannot seal"));
    return esp(key_, Bytes(inner.begin(), inner.end()));
  }
  uint32_t InboundKey() const override { return key_; }
  std::optional<UDPAddr> PeerAddr() const override { return peer; }
  std::vector<base::Prefix> Routes() const override { return routes_; }
  bool VerifyInboundSource() const override { return verify_; }
  void SetPeerAddr(const std::optional<UDPAddr>& a) override {
    if (a) peer = *a;
    peerSets++;
  }

  std::optional<UDPAddr> peer;
  int peerSets = 0;
  bool failEncap = false;

 private:
  uint32_t key_;
  std::vector<base::Prefix> routes_;
  bool verify_;
};


struct Sent {
  Bytes pkt;
  std::optional<UDPAddr> peer;
};

struct PumpTest : ::testing::Test {
  PumpTest()
      : dev(std::make_shared<MemDevice>()),
        logs(std::make_shared<base::StringWriter>()),
        pump(dev, [this](ByteView p, const std::optional<UDPAddr>& peer) { record(p, peer); }, {},
             vlog::StructuredText(logs)) {}

  void record(ByteView p, const std::optional<UDPAddr>& peer) {
    std::lock_guard lk(mu);
    sent.push_back({Bytes(p.begin(), p.end()), peer});
  }
  std::vector<Sent> sentPackets() {
    std::lock_guard lk(mu);
    return sent;
  }
  void inbound(Bytes p, std::optional<UDPAddr> from = std::nullopt) { pump.HandleInbound(p, from); }
  // Runs the outbound loop over the given packets and stops it.
  void outbound(std::vector<Bytes> pkts) {
    for (auto& p : pkts) dev->Inject(std::move(p));
    std::thread run([this] { pump.Run(); });
    dev->Drained();
    pump.Close();
    dev->Close();
    run.join();
  }

  std::shared_ptr<MemDevice> dev;
  std::shared_ptr<base::StringWriter> logs;
  Pump pump;
  std::mutex mu;
  std::vector<Sent> sent;
};

TEST_F(PumpTest, InboundDropsAreCountedAndOnlyFailuresLogged) {
  auto t = std::make_shared<FakeTunnel>(0xa0000001, std::vector<const char*>{"0.0.0.0/0"});
  pump.AddTunnel(t);
  inbound({1, 2, 3});                                              // no key
  inbound(esp(0xdeadbeef, testPacket("10.0.0.1", "10.0.0.2")));   // unknown key
  EXPECT_EQ(logs->str(), "");
  inbound(esp(0xa0000001, {0xff, 1, 2}));                          // decapsulation fails
  dev->FailWrites(true);
  inbound(esp(0xa0000001, testPacket("192.0.2.1", "10.0.0.2")));  // adapter refuses
  dev->FailWrites(false);

  EXPECT_EQ(pump.Drops(DropReason::NoKey), 1u);
  EXPECT_EQ(pump.Drops(DropReason::UnknownKey), 1u);
  EXPECT_EQ(pump.Drops(DropReason::DecapFailed), 1u);
  EXPECT_EQ(pump.Drops(DropReason::TUNWrite), 1u);
  std::string out = logs->str();
  EXPECT_NE(out.find("dataplane: decap key 0xa0000001 failed: fake: bad packet"), std::string::npos) << out;
  EXPECT_NE(out.find("dataplane: TUN write failed: memdevice: write refused"), std::string::npos) << out;

  auto stats = pump.Stats();
  EXPECT_EQ(stats.Drops.size(), 11u);
  EXPECT_EQ(stats.Drops["no_key"], 1u);
  EXPECT_EQ(stats.Drops["spoofed_source"], 0u);
}

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A flood of bad packets counts every one but writes one line per kind and interval; the
// next line says how many were held back. Each kind has its own allowance.
TEST_F(PumpTest, PerPacketWarningsAreLimitedPerInterval) {
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
  pump.SetLogInterval(std::chrono::minutes(1), [clock] { return *clock; });
  auto t = std::make_shared<FakeTunnel>(0xa1, std::vector<const char*>{"0.0.0.0/0"});
  pump.AddTunnel(t);
  auto bad = [&] { inbound(esp(0xa1, {0xff, 1, 2})); };

  for (int i = 0; i < 100; i++) bad();
  EXPECT_EQ(countOf(logs->str(), "failed: fake: bad packet"), 1u);
  dev->FailWrites(true);
  inbound(esp(0xa1, testPacket("192.0.2.1", "10.0.0.2")));  // another kind: logged at once
  dev->FailWrites(false);
  EXPECT_EQ(countOf(logs->str(), "dataplane: TUN write failed"), 1u);

  *clock += std::chrono::seconds(59);
  bad();
  EXPECT_EQ(countOf(logs->str(), "failed: fake: bad packet"), 1u);
  *clock += std::chrono::seconds(2);
  bad();
  std::string out = logs->str();
  EXPECT_EQ(countOf(out, "failed: fake: bad packet"), 2u);
  EXPECT_NE(out.find("dataplane: decap key 0xa1 failed: fake: bad packet (and 100 more since the last report)"),
            std::string::npos)
      << out;
  EXPECT_EQ(pump.Drops(DropReason::DecapFailed), 102u);
}

TEST(LogLimit, FirstThroughThenOnePerInterval) {
  std::chrono::steady_clock::time_point now{};
  LogLimit l(std::chrono::seconds(10), [&] { return now; });
  struct Step {
    int advance;  // seconds before the occurrence
    std::optional<uint64_t> want;
  };
  const Step kSteps[] = {
      {0, 0},             // the first is logged
      {1, std::nullopt},  // held
      {8, std::nullopt},  // 9 s after the line: held
      {1, 2},             // 10 s: logged with the two held back
      {30, 0},            // a quiet spell: nothing held
      {0, std::nullopt},
  };
  for (const Step& s : kSteps) {
    now += std::chrono::seconds(s.advance);
    EXPECT_EQ(l.Admit(), s.want);
  }
  EXPECT_EQ(heldBack(0), "");
  EXPECT_EQ(heldBack(3), " (and 3 more since the last report)");
}

TEST_F(PumpTest, InboundDeliversCountsAndRoams) {
  auto t = std::make_shared<FakeTunnel>(7, std::vector<const char*>{"0.0.0.0/0", "::/0"});
  pump.AddTunnel(t);
  UDPAddr from{*base::IPAddr::Parse("198.51.100.7"), 4500};
  Bytes inner = testPacket("192.0.2.1", "10.0.0.2", 84);
  inbound(esp(7, inner), from);
  inbound(esp(7, {}));  // an empty result counts with no bytes and writes nothing
  auto written = dev->Written(1);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0], inner);
  EXPECT_EQ(t->peer, from);
  auto s = pump.TunnelStatsOf(t);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RxPackets, 2u);
  EXPECT_EQ(s->RxBytes, 84u);
  EXPECT_NE(s->LastSeen, std::chrono::system_clock::time_point{});
  EXPECT_LT(pump.IdleFor(), 5s);

  // A batch shares one snapshot and takes per-packet sender addresses.
  Bytes a = esp(7, inner), b = esp(7, inner);
  std::span<uint8_t> batch[] = {a, b};
  std::optional<UDPAddr> froms[] = {std::nullopt, UDPAddr{*base::IPAddr::Parse("203.0.113.9"), 4501}};
  pump.HandleInboundBatch(batch, froms);
  EXPECT_EQ(dev->Written(3).size(), 3u);
  EXPECT_EQ(t->peer->port, 4501);

  // The tunnel hears of each change of sender in a batch, in order, and of no packet that
  // failed; the next batch starts afresh.
  UDPAddr x{*base::IPAddr::Parse("203.0.113.1"), 4500}, y{*base::IPAddr::Parse("203.0.113.2"), 4500},
      bad{*base::IPAddr::Parse("203.0.113.66"), 4500};
  Bytes broken = esp(7, inner);
  broken[4] = 0xff;
  std::vector<Bytes> pkts(5, esp(7, inner));
  pkts.push_back(broken);
  std::vector<std::span<uint8_t>> views(pkts.begin(), pkts.end());
  std::vector<std::optional<UDPAddr>> senders = {x, x, y, y, x, bad};
  t->peerSets = 0;
  pump.HandleInboundBatch(views, senders);
  EXPECT_EQ(t->peer, x);
  EXPECT_EQ(t->peerSets, 3);
  pkts = {esp(7, inner)};
  views = {pkts[0]};
  senders = {x};
  pump.HandleInboundBatch(views, senders);
  EXPECT_EQ(t->peerSets, 4);
}

TEST_F(PumpTest, SpoofedSourcesDroppedWhenTunnelAsks) {
  auto t = std::make_shared<FakeTunnel>(9, std::vector<const char*>{"10.9.0.5/32"}, true);
  pump.AddTunnel(t);
  inbound(esp(9, testPacket("10.9.0.5", "10.0.0.1")));
  inbound(esp(9, testPacket("10.9.0.6", "10.0.0.1")));
  EXPECT_EQ(dev->Written(1).size(), 1u);
  EXPECT_EQ(pump.Drops(DropReason::SpoofedSource), 1u);
}

TEST_F(PumpTest, OutboundRoutingAndDrops) {
  auto a = std::make_shared<FakeTunnel>(1, std::vector<const char*>{"0.0.0.0/0"});
  a->peer = UDPAddr{*base::IPAddr::Parse("198.51.100.1"), 4500};
  auto b = std::make_shared<FakeTunnel>(2, std::vector<const char*>{"10.0.0.0/8"});
  pump.AddTunnel(a);
  pump.AddTunnel(b);
  Bytes notIP(40, 0x50);
  outbound({testPacket("10.1.1.1", "8.8.8.8"), testPacket("10.1.1.1", "10.2.3.4"), notIP,
            testPacket("2001:db8::1", "2001:db8::2")});
  auto s = sentPackets();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ((Bytes(s[0].pkt.begin(), s[0].pkt.begin() + 4)), (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(s[0].peer, a->peer);
  EXPECT_EQ((Bytes(s[1].pkt.begin(), s[1].pkt.begin() + 4)), (Bytes{0, 0, 0, 2}));
  EXPECT_EQ(pump.Drops(DropReason::NotIP), 1u);
  EXPECT_EQ(pump.Drops(DropReason::NoRoute), 1u);
  EXPECT_EQ(pump.TunnelStatsOf(a)->TxPackets, 1u);
  EXPECT_EQ(pump.TunnelStatsOf(a)->TxBytes, 60u);
  EXPECT_EQ(logs->str(), "");  // a closing pump's read error is not reported
}

// With a batch sender, each adapter batch leaves in runs of packets for one tunnel, in
// the order read; a batch is at most 32 packets.
TEST_F(PumpTest, OutboundBatchesKeepOrderPerTunnel) {
  auto a = std::make_shared<FakeTunnel>(1, std::vector<const char*>{"0.0.0.0/0"});
  a->peer = UDPAddr{*base::IPAddr::Parse("198.51.100.1"), 4500};
  auto b = std::make_shared<FakeTunnel>(2, std::vector<const char*>{"10.0.0.0/8"});
  b->peer = UDPAddr{*base::IPAddr::Parse("198.51.100.2"), 4500};
  pump.AddTunnel(a);
  pump.AddTunnel(b);
  struct call {
    std::vector<Bytes> pkts;
    std::optional<UDPAddr> peer;
  };
  std::vector<call> calls;
  pump.SetBatchSender([&](std::span<const ByteView> esp, const std::optional<UDPAddr>& peer) {
    std::vector<Bytes> copies;
    for (ByteView e : esp) copies.emplace_back(e.begin(), e.end());
    calls.push_back({std::move(copies), peer});
  });
  // Lengths tell the packets apart: 60 + i.
  auto to = [](const char* dst, size_t i) { return testPacket("10.1.1.1", dst, 60 + i); };
  std::vector<Bytes> pkts = {to("8.8.8.8", 0), to("8.8.4.4", 1), to("10.2.3.4", 2), Bytes(40, 0x50),
                             to("8.8.8.8", 4), to("8.8.8.8", 5)};
  for (size_t i = 6; i < 40; i++) pkts.push_back(to("10.2.3.4", i));
  outbound(pkts);

  EXPECT_EQ(dev->Batches(), (std::vector<size_t>{32, 8}));
  struct want {
    uint8_t key;
    std::vector<size_t> lens;
  };
  std::vector<size_t> rest1, rest2;
  for (size_t i = 6; i < 32; i++) rest1.push_back(60 + i);
  for (size_t i = 32; i < 40; i++) rest2.push_back(60 + i);
  // The not-IP packet is dropped without splitting its neighbours' run.
  const want wants[] = {{1, {60, 61}}, {2, {62}}, {1, {64, 65}}, {2, rest1}, {2, rest2}};
  ASSERT_EQ(calls.size(), std::size(wants));
  for (size_t c = 0; c < calls.size(); c++) {
    SCOPED_TRACE(c);
    EXPECT_EQ(calls[c].peer, wants[c].key == 1 ? a->peer : b->peer);
    ASSERT_EQ(calls[c].pkts.size(), wants[c].lens.size());
    for (size_t i = 0; i < calls[c].pkts.size(); i++) {
      EXPECT_EQ(calls[c].pkts[i][3], wants[c].key);
      EXPECT_EQ(calls[c].pkts[i].size(), 4 + wants[c].lens[i]);
    }
  }
  EXPECT_TRUE(sentPackets().empty());  // nothing went the one-packet way
  EXPECT_EQ(pump.Drops(DropReason::NotIP), 1u);
  EXPECT_EQ(pump.TunnelStatsOf(a)->TxPackets, 4u);
  EXPECT_EQ(pump.TunnelStatsOf(b)->TxPackets, 35u);
}

// "Seals" by turning every octet after the key over (x ^ 0x5a) and notes the lane and
// thread; an inner packet of 77 octets does not seal.
class FakeLaned : public FakeTunnel, public LanedTunnel {
 public:
  using FakeTunnel::FakeTunnel;
  bool SpreadSealing() override { return true; }
  base::Error PrepareLanes(size_t n) override {
    prepared = std::max(prepared, n);
    return {};
  }
  base::Error AppendUnsealed(Bytes& dst, ByteView inner, size_t) override {
    Bytes e = esp(InboundKey(), Bytes(inner.begin(), inner.end()));
    dst.insert(dst.end(), e.begin(), e.end());
    return {};
  }
  // Even lengths are built in place around the packet, odd ones refused (and copied).
  base::Result<std::span<uint8_t>> WrapUnsealed(std::span<uint8_t> room, size_t at, size_t len, size_t) override {
    if (len % 2 != 0 || at < 4) return base::Fail(errors::New("fake: not in place"));
    base::putBE32(room.data() + at - 4, InboundKey());
    inPlace++;
    return room.subspan(at - 4, len + 4);
  }
  base::Error SealAppended(std::span<uint8_t> e, size_t lane) override {
    {
      std::lock_guard lk(mu);
      lanes.insert(lane);
      threads.insert(std::this_thread::get_id());
    }
    if (lane >= std::max<size_t>(prepared, 1)) return errors::New("fake: lane not prepared");
    if (e.size() == 4 + 77) return errors::New("fake: cannot seal");
    for (size_t i = 4; i < e.size(); i++) e[i] ^= 0x5a;
    return {};
  }
  size_t prepared = 0;
  size_t inPlace = 0;
  std::mutex mu;
  std::set<size_t> lanes;
  std::set<std::thread::id> threads;
};

// Large batches are sealed on several threads, small ones on Run's alone; either way the
// packets leave in order, whether built in place or copied, and one that does not seal
// leaves alone.
TEST_F(PumpTest, SealingSpreadOverThreadsKeepsOrder) {
  for (size_t threads : {size_t(0), size_t(1), size_t(3)}) {
    SCOPED_TRACE(threads);
    sent.clear();
    Pump p(dev, [this](ByteView b, const std::optional<UDPAddr>& peer) { record(b, peer); });
    p.SetSealThreads(threads);
    auto t = std::make_shared<FakeLaned>(7, std::vector<const char*>{"0.0.0.0/0"});
    p.AddTunnel(t);
    std::vector<Bytes> got;
    p.SetBatchSender([&](std::span<const ByteView> e, const std::optional<UDPAddr>&) {
      for (ByteView x : e) got.emplace_back(x.begin(), x.end());
    });
    // 32 packets, then 8: one large batch and one small one.
    std::vector<Bytes> pkts;
    for (size_t i = 0; i < 40; i++) pkts.push_back(testPacket("10.1.1.1", "8.8.8.8", 60 + i));
    for (auto& q : pkts) dev->Inject(q);
    std::thread run([&] { p.Run(); });
    dev->Drained();
    p.Close();
    dev->Close();
    run.join();
    dev = std::make_shared<MemDevice>();

    std::vector<Bytes> want;
    for (const Bytes& q : pkts) {
      if (q.size() == 77) continue;
      Bytes e = esp(7, q);
      for (size_t i = 4; i < e.size(); i++) e[i] ^= 0x5a;
      want.push_back(e);
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(p.Drops(DropReason::EncapFailed), 1u);
    EXPECT_EQ(t->lanes.size(), threads + 1);
    EXPECT_EQ(t->threads.size(), threads + 1);
    EXPECT_EQ(t->inPlace, 20u);
  }
}

TEST_F(PumpTest, TooBigAnsweredOnlyWithDFAndMTU) {
  auto a = std::make_shared<FakeTunnel>(1, std::vector<const char*>{"0.0.0.0/0"});
  pump.AddTunnel(a);
  pump.SetInnerMTU(1400);
  outbound({testPacket("10.1.1.1", "8.8.8.8", 1500, true), testPacket("10.1.1.1", "8.8.8.8", 1500, false)});
  EXPECT_EQ(pump.Drops(DropReason::TooBig), 1u);
  auto replies = dev->Written(1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].size(), 56u);
  EXPECT_EQ(replies[0][20], 3);  // ICMP destination unreachable
  EXPECT_EQ(sentPackets().size(), 1u);  // the one without DF went out whole
}

TEST_F(PumpTest, EncapFailureCountedAndLogged) {
  auto a = std::make_shared<FakeTunnel>(1, std::vector<const char*>{"0.0.0.0/0"});
  a->failEncap = true;
  pump.AddTunnel(a);
  outbound({testPacket("10.1.1.1", "8.8.8.8")});
  EXPECT_EQ(pump.Drops(DropReason::EncapFailed), 1u);
  EXPECT_NE(logs->str().find("dataplane: encap failed: fake: cannot seal"), std::string::npos);
}

TEST_F(PumpTest, RekeySwitchOverAndRetiredStats) {
  auto oldT = std::make_shared<FakeTunnel>(0x100, std::vector<const char*>{"0.0.0.0/0"});
  auto newT = std::make_shared<FakeTunnel>(0x200, std::vector<const char*>{"0.0.0.0/0"});
  pump.AddTunnel(oldT);
  inbound(esp(0x100, testPacket("192.0.2.1", "10.0.0.2")));
  pump.AddTunnel(newT);
  inbound(esp(0x100, testPacket("192.0.2.1", "10.0.0.2")));  // still accepted in flight
  inbound(esp(0x200, testPacket("192.0.2.1", "10.0.0.2")));
  EXPECT_EQ(dev->Written(3).size(), 3u);
  EXPECT_EQ(pump.Stats().Tunnels, 2);

  pump.RemoveTunnel(oldT);
  inbound(esp(0x100, testPacket("192.0.2.1", "10.0.0.2")));
  EXPECT_EQ(pump.Drops(DropReason::UnknownKey), 1u);
  auto st = pump.Stats();
  EXPECT_EQ(st.Tunnels, 1);
  EXPECT_EQ(st.Total.RxPackets, 3u);  // the removed tunnel's two packets stay counted
  EXPECT_FALSE(pump.TunnelStatsOf(oldT));

  // The default route stayed with the new tunnel; removing an unknown tunnel changes nothing.
  auto stranger = std::make_shared<FakeTunnel>(0x300, std::vector<const char*>{"0.0.0.0/0"});
  pump.RemoveTunnel(stranger);
  outbound({testPacket("10.1.1.1", "8.8.8.8")});
  auto s = sentPackets();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].pkt[2], 0x02);
  EXPECT_EQ(pump.Stats().Total.RxPackets, 3u);
}

// A paced tunnel counts its starts, stops and retirements.
class FakePaced : public FakeTunnel, public PacedTunnel {
 public:
  using FakeTunnel::FakeTunnel;
  bool Enqueue(ByteView) override { return true; }
  void StartPacing(Sender) override { started++; }
  void StopPacing() override { stopped++; }
  void Retire() override { retired++; }
  int started = 0, stopped = 0, retired = 0;
};

// A rekey's new tunnel takes over every route of the paced one it replaces, which then
// retires; a tunnel that keeps one of its routes, or shares none, paces on.
TEST_F(PumpTest, PacedTunnelRetiresWhenAnotherTakesAllItsRoutes) {
  auto old = std::make_shared<FakePaced>(0x100, std::vector<const char*>{"10.9.0.2/32", "fd00::2/128"});
  auto other = std::make_shared<FakePaced>(0x101, std::vector<const char*>{"10.9.0.3/32", "fd00::3/128"});
  pump.AddTunnel(old);
  pump.AddTunnel(other);
  EXPECT_EQ(old->started, 1);
  EXPECT_EQ(old->retired + other->retired, 0);

  auto partial = std::make_shared<FakePaced>(0x201, std::vector<const char*>{"10.9.0.3/32"});
  pump.AddTunnel(partial);
  EXPECT_EQ(other->retired, 0);  // still owns fd00::3

  auto rekeyed = std::make_shared<FakePaced>(0x200, std::vector<const char*>{"10.9.0.2/32", "fd00::2/128"});
  pump.AddTunnel(rekeyed);
  EXPECT_EQ(old->retired, 1);
  EXPECT_EQ(old->stopped, 0);  // inbound still reaches it until it is removed
  EXPECT_EQ(rekeyed->retired, 0);
  pump.RemoveTunnel(old);
  EXPECT_EQ(old->stopped, 1);
}

// An adapter that takes joined TCP segments: every write, with the header it came with.
class OffloadDevice final : public PacketDevice {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return base::Fail(errors::New("offload: no reads")); }
  base::Result<size_t> Write(ByteView pkt) override { return WriteOffload(virtioNetHdr(), pkt); }
  bool OffloadWrites() const override { return true; }
  base::Result<size_t> WriteOffload(const virtioNetHdr& h, ByteView pkt) override {
    writes.push_back({h, Bytes(pkt.begin(), pkt.end())});
    return pkt.size();
  }
  struct write {
    virtioNetHdr h;
    Bytes pkt;
  };
  std::vector<write> writes;
};

// Consecutive segments of one flow in a batch reach the adapter as one write; anything
// between them goes out in its place, so nothing is reordered.
TEST(PumpOffload, JoinsSegmentsOfABatchInOrder) {
  auto dev = std::make_shared<OffloadDevice>();
  Pump pump(dev, [](ByteView, const std::optional<UDPAddr>&) {});
  auto t = std::make_shared<FakeTunnel>(1, std::vector<const char*>{"0.0.0.0/0"});
  pump.AddTunnel(t);
  // Five 1000-octet segments of one TCP flow, cut from one packet.
  Bytes super(40 + 5000, 0);
  super[0] = 0x45, super[8] = 64, super[9] = 6;
  super[12] = 192, super[13] = 0, super[14] = 2, super[15] = 1, super[16] = 10, super[19] = 2;
  super[20 + 12] = 0x50, super[20 + 13] = 0x10, super[20 + 14] = 0xff;
  virtioNetHdr gh;
  gh.gsoType = virtioNetHdr::kGSOTCPv4;
  gh.gsoSize = 1000;
  gsoSplitter split;
  ASSERT_FALSE(split.Start(gh, super));
  std::vector<Bytes> segs;
  Bytes buf(65536);
  while (size_t n = split.Next(buf)) segs.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  ASSERT_EQ(segs.size(), 5u);
  const Bytes other = testPacket("192.0.2.1", "10.0.0.2", 80);

  std::vector<Bytes> esps = {esp(1, segs[0]), esp(1, segs[1]), esp(1, segs[2]), esp(1, other), esp(1, segs[3]),
                             esp(1, segs[4])};
  std::vector<std::span<uint8_t>> views(esps.begin(), esps.end());
  pump.HandleInboundBatch(views, {});
  ASSERT_EQ(dev->writes.size(), 3u);
  EXPECT_EQ(dev->writes[0].h.gsoType, virtioNetHdr::kGSOTCPv4);
  EXPECT_EQ(dev->writes[0].h.gsoSize, 1000);
  EXPECT_EQ(dev->writes[0].pkt.size(), 40u + 3000);
  EXPECT_EQ(dev->writes[1].pkt, other);
  EXPECT_EQ(dev->writes[1].h.gsoType, virtioNetHdr::kGSONone);
  EXPECT_EQ(dev->writes[2].pkt.size(), 40u + 2000);
  EXPECT_EQ(pump.Stats().Total.RxPackets, 6u);

  // One packet alone goes out as it came.
  Bytes single = esp(1, segs[0]);
  pump.HandleInbound(single);
  ASSERT_EQ(dev->writes.size(), 4u);
  EXPECT_EQ(dev->writes[3].pkt, segs[0]);
  EXPECT_EQ(dev->writes[3].h.flags, 0);
}

TEST_F(PumpTest, ExtraInboundKeys) {
  auto t = std::make_shared<FakeTunnel>(1, std::vector<const char*>{"0.0.0.0/0"});
  pump.AddTunnel(t);
  pump.AddInboundKey(0x55, t);
  inbound(esp(0x55, testPacket("192.0.2.1", "10.0.0.2")));
  EXPECT_EQ(dev->Written(1).size(), 1u);
  pump.RemoveInboundKey(0x55);
  inbound(esp(0x55, testPacket("192.0.2.1", "10.0.0.2")));
  EXPECT_EQ(pump.Drops(DropReason::UnknownKey), 1u);
}

TEST_F(PumpTest, ReadErrorEndsRunWithWarning) {
  dev->Close();
  pump.Run();  // not closing: the end is reported
  EXPECT_NE(logs->str().find("dataplane: TUN read error: memdevice: closed"), std::string::npos);
}

TEST(SPIDemux, FirstFourOctets) {
  EXPECT_FALSE(SPIDemux(Bytes{1, 2, 3}));
  EXPECT_EQ(SPIDemux(Bytes{0xc0, 0xff, 0xee, 0x01, 9}), 0xc0ffee01u);
  EXPECT_EQ(DropReasonName(DropReason::SpoofedSource), "spoofed_source");
  EXPECT_EQ(DropReasonName(DropReason::NoKey), "no_key");
}

}  // namespace
}  // namespace kestrune::dataplane
