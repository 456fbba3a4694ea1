// The responder against our own initiator on loopback: the responder's adapter is an
// in-memory device, each client runs its own small session (IKE client, pump over another
// in-memory device, a reader on its NAT-T socket).
#include "engine/internal/ikev2/responder/responder.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/io.h"
#include "engine/dataplane/memdevice.h"
#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/ikev2/ike/esp_tunnel.h"

namespace kestrune::responder {
namespace {

using namespace std::chrono_literals;
using dataplane::MemDevice;
using dataplane::testPacket;

// Deadlines for things that happen by themselves on a working machine; generous so that a
// loaded one passes too.
constexpr auto kWait = 20s;

Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
const Bytes kPSK = textBytes("correct horse battery staple");
const ike::Identity kGatewayID{2, textBytes("gw.test")};

vlog::Logger testLog() {
  if (std::getenv("RESPONDER_TEST_LOG")) return vlog::Text(std::make_shared<base::StdioWriter>(stderr));
  return vlog::Text(std::make_shared<base::NullWriter>());
}

Config baseConfig() {
  Config c;
  c.ListenAddr = base::IPAddr::V4(127, 0, 0, 1);
  c.IKEPort = 0;
  c.NATTPort = 0;
  c.LocalID = kGatewayID;
  c.PSKFor = [](const ike::Identity&) { return std::optional<Bytes>(kPSK); };
  c.Pool4 = *base::Prefix::Parse("10.9.0.0/24");
  c.Pool6 = *base::Prefix::Parse("fd00:9::/64");
  c.RetransmitBase = 100ms;
  // Long enough to stay out of the way unless a test shortens them.
  c.RekeyInterval = -1ns;
  c.IKERekeyInterval = -1ns;
  c.LivenessInterval = std::chrono::hours(1);
  c.Logger = testLog();
  return c;
}

// Waits until pred holds (checked on every change signalled through cv, and every 50 ms).
template <typename Pred>
bool waitFor(std::mutex& m, std::condition_variable& cv, Pred pred, std::chrono::nanoseconds limit = kWait) {
  std::unique_lock lk(m);
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    cv.wait_for(lk, 50ms);
  }
  return true;
}
// For conditions nobody signals: polls.
template <typename Pred>
bool eventually(Pred pred, std::chrono::nanoseconds limit = kWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A running responder with its adapter, serving on a task; records the observer's calls.
class gateway {
 public:
  explicit gateway(Config c) {
    auto r = Responder::Listen(std::move(c), dev);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if (!r) return;
    resp = std::move(*r);
    resp->SetPeerObserver([this](const client::PeerInfo& p, PeerEvent ev) {
      std::lock_guard lk(mu);
      events.emplace_back(p, ev);
      cv.notify_all();
    });
    auto [ctx, cancel] = base::WithCancel(base::Context());
    stop = cancel;
    served = std::async(std::launch::async, [this, ctx] { return resp->Serve(ctx); });
  }
  ~gateway() {
    if (!resp) return;
    Stop();
    dev->Close();
    resp.reset();
  }
  base::Error Stop() {
    if (!stopped) {
      stopped = true;
      stop();
      serveErr = served.get();
    }
    return serveErr;
  }

  int count(PeerEvent ev) {
    std::lock_guard lk(mu);
    return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.second == ev; }));
  }
  bool waitEvents(PeerEvent ev, int n) {
    return waitFor(mu, cv, [&] {
      return std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.second == ev; }) >= n;
    });
  }
  std::vector<std::pair<client::PeerInfo, PeerEvent>> seen() {
    std::lock_guard lk(mu);
    return events;
  }

  std::shared_ptr<MemDevice> dev = std::make_shared<MemDevice>();
  std::unique_ptr<Responder> resp;

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<client::PeerInfo, PeerEvent>> events;
  base::CancelFunc stop;
  std::future<base::Error> served;
  bool stopped = false;
  base::Error serveErr;
};

// Our initiator with a small session of its own: the adapter is an in-memory device.
class peerClient {
 public:
  peerClient(const Responder& gw, std::string id) {
    ike::ClientConfig cc;
    cc.ServerHost = "127.0.0.1";
    cc.ServerPort = gw.IKEAddr().port;
    cc.NATTPort = gw.NATTAddr().port;
    cc.PSK = kPSK;
    cc.LocalID = ike::Identity{2, textBytes(id)};
    cc.RemoteID = kGatewayID;
    cc.Logger = testLog();
    cc.RetransmitBase = 100ms;
    c = std::make_unique<ike::Client>(std::move(cc));
  }
  ~peerClient() { Close(); }

  base::Error Connect() {
    auto r = c->Connect();
    if (!r) return r.error();
    result = *r;
    auto t = ike::BuildTunnel(*r);
    if (!t) return t.error();
    conn = c->DataConn();
    cur = *t;
    tunnels[r->InboundSPI] = *t;
    pump = std::make_unique<dataplane::Pump>(
        dev, [this](dataplane::ByteView esp, const auto&) { (void)conn->Write(esp); });
    pump->AddTunnel(*t);
    ike::ControlEvents ev;
    ev.childInbound = [this](const ike::ClientResult& r2) {
      auto nt = ike::BuildTunnel(r2);
      if (!nt) return;
      std::lock_guard lk(mu);
      pump->AddInboundKey(r2.InboundSPI, *nt);
      tunnels[r2.InboundSPI] = *nt;
    };
    ev.childCurrent = [this](const ike::ClientResult& r2) {
      std::lock_guard lk(mu);
      auto it = tunnels.find(r2.InboundSPI);
      if (it == tunnels.end()) return;
      pump->AddTunnel(it->second);
      cur = it->second;
      childRekeys++;
      cv.notify_all();
    };
    ev.childRemoved = [this](uint32_t in) {
      std::lock_guard lk(mu);
      auto it = tunnels.find(in);
      if (it == tunnels.end() || it->second == cur) return;
      pump->RemoveTunnel(it->second);
      tunnels.erase(it);
    };
    ev.ikeRekeyed = [this](uint64_t, uint64_t) {
      std::lock_guard lk(mu);
      ikeRekeys++;
      cv.notify_all();
    };
    ev.ended = [this](base::Error why) {
      std::lock_guard lk(mu);
      endedWith = why;
      ended = true;
      cv.notify_all();
    };
    c->SetEvents(std::move(ev));
    c->Attach();
    pumpTask = std::jthread([this] { pump->Run(); });
    readerTask = std::jthread([this] { readLoop(); });
    return {};
  }

  // From now on every datagram from the gateway is ignored.
  void Deafen() { deaf.store(true); }

  base::Error Delete() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
    return c->DeleteIKESA(ctx);
  }

  void Close() {
    if (closed) return;
    closed = true;
    (void)c->Close();  // wakes the reader: its socket closes
    dev->Close();
    if (pump) pump->Close();
    readerTask = {};
    pumpTask = {};
  }

  bool waitEnded() {
    return waitFor(mu, cv, [&] { return ended; });
  }
  bool waitRekeys(int child, int ikeSA) {
    return waitFor(mu, cv, [&] { return childRekeys >= child && ikeRekeys >= ikeSA; });
  }
  base::Error endError() {
    std::lock_guard lk(mu);
    return endedWith;
  }

  std::unique_ptr<ike::Client> c;
  ike::ClientResult result;
  std::shared_ptr<MemDevice> dev = std::make_shared<MemDevice>();

 private:
  void readLoop() {
    Bytes buf(65535);
    for (;;) {
      auto n = conn->Read(buf, base::Context());
      if (!n) {
        if (errors::Is(n.error(), base::ErrNetClosed)) return;
        continue;
      }
      if (deaf.load()) continue;
      std::span<uint8_t> d(buf.data(), *n);
      if (d.size() > 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 0) {
        c->Deliver(Bytes(d.begin() + 4, d.end()));
        continue;
      }
      pump->HandleInbound(d);
    }
  }

  base::UDPSocket* conn = nullptr;
  std::unique_ptr<dataplane::Pump> pump;
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<ike::espTunnel> cur;
  std::map<uint32_t, std::shared_ptr<ike::espTunnel>> tunnels;
  int childRekeys = 0, ikeRekeys = 0;
  bool ended = false;
  base::Error endedWith;
  std::atomic<bool> deaf{false};
  bool closed = false;
  std::jthread pumpTask, readerTask;
};

// Counts the packets of dev's output that equal p.
size_t copiesOf(MemDevice& dev, const Bytes& p, size_t atLeast) {
  auto out = dev.Written(atLeast, 100ms);
  return static_cast<size_t>(std::count(out.begin(), out.end(), p));
}

// One packet from the gateway's side to the client and one back, each arriving unchanged.
// Sent again (a fresh packet each time) until one arrives: a rekey may retire the SA a
// packet was sealed with while it is on its way.
void expectTraffic(gateway& gw, peerClient& pc) {
  std::string lease = pc.result.AssignedIP.String();
  ASSERT_TRUE(pc.result.AssignedIP.valid());
  bool down = false, up = false;
  auto until = std::chrono::steady_clock::now() + kWait;
  for (int i = 0; !(down && up) && std::chrono::steady_clock::now() < until; i++) {
    size_t len = 60 + static_cast<size_t>(i % 400);
    if (!down) {
      Bytes p = testPacket("10.9.0.1", lease.c_str(), len);
      gw.dev->Inject(p);
      down = eventually([&] { return copiesOf(*pc.dev, p, 1) > 0; }, 2s);
    }
    if (!up) {
      Bytes p = testPacket(lease.c_str(), "10.9.0.1", len + 1);
      pc.dev->Inject(p);
      up = eventually([&] { return copiesOf(*gw.dev, p, 1) > 0; }, 2s);
    }
  }
  EXPECT_TRUE(down) << "gateway → client";
  EXPECT_TRUE(up) << "client → gateway";
}

std::optional<client::PeerInfo> peerNamed(const Responder& r, const std::string& id) {
  for (const auto& p : r.Peers()) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

TEST(Responder, ClientGetsALeaseAndTrafficFlowsBothWays) {
  gateway gw(baseConfig());
  ASSERT_TRUE(gw.resp);
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  EXPECT_EQ(alice.result.AssignedIP.String(), "10.9.0.2");
  EXPECT_EQ(alice.result.AssignedIP6.String(), "fd00:9::2");

  ASSERT_TRUE(gw.waitEvents(PeerEvent::Up, 1));
  auto ev = gw.seen().front();
  EXPECT_EQ(ev.first.ID, "alice");

  expectTraffic(gw, alice);
  // IPv6 too: the lease's /128 routes to the peer.
  Bytes p6 = testPacket("fd00:9::1", "fd00:9::2", 80);
  gw.dev->Inject(p6);
  EXPECT_TRUE(eventually([&] { return copiesOf(*alice.dev, p6, 1) > 0; }));

  auto info = peerNamed(*gw.resp, "alice");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, "10.9.0.2,fd00:9::2");
  EXPECT_EQ(info->State, "established");
  EXPECT_EQ(info->Address, alice.c->DataConn()->LocalAddr().String());
  EXPECT_FALSE(info->LastHandshake.empty());
  EXPECT_GE(info->RxPackets, 1u);
  EXPECT_GE(info->TxPackets, 2u);
  EXPECT_FALSE(info->LastSeen.empty());
  EXPECT_EQ(gw.resp->HalfOpen(), 0);
  EXPECT_EQ(gw.resp->Stats().Tunnels, 1);

  // A packet claiming another inner source is dropped, not delivered.
  Bytes spoofed = testPacket("10.9.0.77", "10.9.0.1", 64);
  alice.dev->Inject(spoofed);
  EXPECT_TRUE(eventually([&] { return gw.resp->Stats().Drops["spoofed_source"] >= 1; }));
  EXPECT_EQ(copiesOf(*gw.dev, spoofed, 0), 0u);
}

// Listening on every address of both families: IPv4 peers arrive with mapped addresses,
// are listed and answered by their plain ones.
TEST(Responder, DualStackListenerServesIPv4Peers) {
  Config c = baseConfig();
  c.ListenAddr = *base::IPAddr::Parse("::");
  if (!base::UDPSocket::Listen({c.ListenAddr, 0})) GTEST_SKIP() << "no IPv6 sockets here";
  gateway gw(c);
  ASSERT_TRUE(gw.resp);
  EXPECT_FALSE(gw.resp->IKEAddr().addr.Is4());
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  expectTraffic(gw, alice);
  auto info = peerNamed(*gw.resp, "alice");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Address, alice.c->DataConn()->LocalAddr().String());
}

TEST(Responder, TwoClientsGetDistinctLeasesAndBothPassTraffic) {
  gateway gw(baseConfig());
  ASSERT_TRUE(gw.resp);
  peerClient alice(*gw.resp, "alice"), bob(*gw.resp, "bob");
  ASSERT_FALSE(alice.Connect());
  ASSERT_FALSE(bob.Connect());
  EXPECT_NE(alice.result.AssignedIP, bob.result.AssignedIP);
  ASSERT_TRUE(gw.waitEvents(PeerEvent::Up, 2));
  EXPECT_EQ(gw.resp->Peers().size(), 2u);
  expectTraffic(gw, alice);
  expectTraffic(gw, bob);
  // Each got only its own packets.
  for (const Bytes& p : alice.dev->Written()) EXPECT_EQ(base::IPAddr::From4({p[16], p[17], p[18], p[19]}), alice.result.AssignedIP);
  for (const Bytes& p : bob.dev->Written()) EXPECT_EQ(base::IPAddr::From4({p[16], p[17], p[18], p[19]}), bob.result.AssignedIP);
}

TEST(Responder, DeleteFromTheClientFreesTheLeaseForItsReturn) {
  gateway gw(baseConfig());
  ASSERT_TRUE(gw.resp);
  base::IPAddr first;
  {
    peerClient alice(*gw.resp, "alice");
    ASSERT_FALSE(alice.Connect());
    first = alice.result.AssignedIP;
    ASSERT_TRUE(gw.waitEvents(PeerEvent::Up, 1));
    ASSERT_FALSE(alice.Delete());
    ASSERT_TRUE(gw.waitEvents(PeerEvent::Down, 1));
    EXPECT_TRUE(gw.resp->Peers().empty());
    EXPECT_EQ(gw.resp->Stats().Tunnels, 0);
  }
  // Someone else in between does not take alice's address while it is free.
  peerClient bob(*gw.resp, "bob");
  ASSERT_FALSE(bob.Connect());
  EXPECT_NE(bob.result.AssignedIP, first);
  peerClient again(*gw.resp, "alice");
  ASSERT_FALSE(again.Connect());
  EXPECT_EQ(again.result.AssignedIP, first);
  expectTraffic(gw, again);
}

TEST(Responder, SilentClientIsRemovedByTheLivenessCheck) {
  Config c = baseConfig();
  c.LivenessInterval = 300ms;
  c.LivenessTimeout = 1500ms;
  gateway gw(c);
  ASSERT_TRUE(gw.resp);
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  ASSERT_TRUE(gw.waitEvents(PeerEvent::Up, 1));
  alice.Deafen();
  ASSERT_TRUE(gw.waitEvents(PeerEvent::Down, 1));
  EXPECT_TRUE(gw.resp->Peers().empty());
  // The lease went back: alice's return gets it again.
  peerClient back(*gw.resp, "alice");
  ASSERT_FALSE(back.Connect());
  EXPECT_EQ(back.result.AssignedIP, alice.result.AssignedIP);
}

TEST(Responder, AnsweringClientStaysThroughLivenessChecks) {
  Config c = baseConfig();
  c.LivenessInterval = 100ms;
  c.LivenessTimeout = 10s;
  gateway gw(c);
  ASSERT_TRUE(gw.resp);
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  ASSERT_TRUE(gw.waitEvents(PeerEvent::Up, 1));
  // Several checks go by (the client's IKE SA sees requests of the gateway).
  ASSERT_TRUE(eventually([&] { return alice.c->nextPeerMessageID() >= 5; }));
  EXPECT_EQ(gw.count(PeerEvent::Down), 0);
  expectTraffic(gw, alice);
}

TEST(Responder, RekeysStartedByTheResponderKeepTrafficFlowing) {
  Config c = baseConfig();
  c.RekeyInterval = 700ms;
  c.IKERekeyInterval = 1100ms;
  gateway gw(c);
  ASSERT_TRUE(gw.resp);
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  ASSERT_TRUE(alice.waitRekeys(2, 2));
  EXPECT_EQ(gw.count(PeerEvent::Down), 0);
  expectTraffic(gw, alice);
  // The client's own rekeys and liveness checks reach the responder's new IKE SA.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  EXPECT_FALSE(alice.c->SendDPD(ctx));
  expectTraffic(gw, alice);
}

TEST(Responder, ClientStartedRekeysKeepTrafficFlowing) {
  gateway gw(baseConfig());
  ASSERT_TRUE(gw.resp);
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  ASSERT_FALSE(alice.c->RekeyIKE(ctx));
  // The responder knows the new SPIs: a liveness check on the new IKE SA is answered.
  ASSERT_FALSE(alice.c->SendDPD(ctx));
  auto rk = alice.c->RekeyChild(ctx);
  ASSERT_TRUE(rk.has_value()) << rk.error().message();
  ASSERT_FALSE(alice.c->DeleteChildSA(ctx, rk->OldInboundSPI));
  EXPECT_EQ(gw.count(PeerEvent::Down), 0);
  // Goodbye on the rekeyed IKE SA frees the lease.
  ASSERT_FALSE(alice.Delete());
  ASSERT_TRUE(gw.waitEvents(PeerEvent::Down, 1));
  EXPECT_TRUE(gw.resp->Peers().empty());
}

TEST(Responder, SameIdentityAgainReplacesTheOldIKESA) {
  gateway gw(baseConfig());
  ASSERT_TRUE(gw.resp);
  peerClient first(*gw.resp, "alice");
  ASSERT_FALSE(first.Connect());
  ASSERT_TRUE(gw.waitEvents(PeerEvent::Up, 1));
  peerClient second(*gw.resp, "alice");
  ASSERT_FALSE(second.Connect());
  EXPECT_EQ(second.result.AssignedIP, first.result.AssignedIP);
  ASSERT_TRUE(gw.waitEvents(PeerEvent::Down, 1));
  ASSERT_EQ(gw.resp->Peers().size(), 1u);
  EXPECT_EQ(gw.resp->Peers()[0].Address, second.c->DataConn()->LocalAddr().String());
  expectTraffic(gw, second);
  // The old peer's going did not free the address the new one holds.
  peerClient bob(*gw.resp, "bob");
  ASSERT_FALSE(bob.Connect());
  EXPECT_NE(bob.result.AssignedIP, second.result.AssignedIP);
}

// Datagrams of every wrong kind on both ports; the responder neither answers with state
// nor falls over, and a real client is served as before.
TEST(Responder, GarbageChangesNothing) {
  gateway gw(baseConfig());
  ASSERT_TRUE(gw.resp);
  auto junk = *base::UDPSocket::Dial(gw.resp->IKEAddr());
  auto junkNATT = *base::UDPSocket::Dial(gw.resp->NATTAddr());
  payload::Header h;
  h.InitiatorSPI = 0x1122334455667788ULL;
  h.ResponderSPI = 0x99aabbccddeeff00ULL;
  h.ExchangeType = payload::ExchangeType::IKE_AUTH;
  h.Length = payload::kHeaderLen;
  Bytes unknownSPIs = h.Marshal();
  payload::Header init = h;
  init.ResponderSPI = 0;
  init.ExchangeType = payload::ExchangeType::IKE_SA_INIT;
  Bytes emptyInit = init.Marshal();
  Bytes truncatedInit = emptyInit;
  truncatedInit.resize(20);
  Bytes longClaim = emptyInit;
  longClaim[27] = 0xff;  // the length says more than there is
  std::vector<Bytes> datagrams = {
      {}, {0}, {0xff}, Bytes(3, 0), Bytes(4, 0), Bytes(1500, 0xa5), unknownSPIs, emptyInit, truncatedInit, longClaim,
  };
  for (int round = 0; round < 3; round++) {
    for (const Bytes& d : datagrams) {
      (void)junk->Write(d);
      (void)junkNATT->Write(d);
      Bytes marked(4, 0);
      marked.insert(marked.end(), d.begin(), d.end());
      (void)junkNATT->Write(marked);
    }
    // Something that looks like ESP for an SPI nobody has.
    Bytes esp = {0xde, 0xad, 0xbe, 0xef, 0, 0, 0, 1};
    esp.resize(100, 0x42);
    (void)junkNATT->Write(esp);
  }
  EXPECT_TRUE(eventually([&] { return gw.resp->Stats().Drops["unknown_key"] >= 3; }));
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  expectTraffic(gw, alice);
  EXPECT_EQ(gw.resp->Peers().size(), 1u);
  EXPECT_EQ(gw.resp->HalfOpen(), 0);
  // Nothing the junk sockets sent was answered.
  Bytes buf(2048);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  EXPECT_FALSE(junk->Read(buf, ctx).has_value());
  EXPECT_FALSE(junkNATT->Read(buf, ctx).has_value());
}

// The first IKE_SA_INIT request our client sends, caught by a socket that never answers.
Bytes capturedInit() {
  auto catcher = *base::UDPSocket::Listen({base::IPAddr::V4(127, 0, 0, 1), 0});
  ike::ClientConfig cc;
  cc.ServerHost = "127.0.0.1";
  cc.ServerPort = catcher->LocalAddr().port;
  cc.PSK = kPSK;
  cc.LocalID = ike::Identity{2, textBytes("flood")};
  cc.Logger = testLog();
  cc.HandshakeTimeout = 30s;
  ike::Client c(cc);
  auto connecting = std::async(std::launch::async, [&] { return c.Connect(); });
  Bytes buf(65535);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  auto n = catcher->Read(buf, ctx);
  (void)c.Close();
  (void)connecting.get();
  if (!n) return {};
  buf.resize(*n);
  return buf;
}

// Sends one copy of req per socket, each with its own SPIi, and reads one answer on each:
// how many answers came and how many of them ask for a cookie.
std::pair<int, int> sendInits(const Bytes& req, std::vector<std::unique_ptr<base::UDPSocket>>& socks) {
  for (size_t i = 0; i < socks.size(); i++) {
    Bytes m = req;
    m[0] = 0x5a;
    m[6] = static_cast<uint8_t>(i >> 8);
    m[7] = static_cast<uint8_t>(i + 1);
    (void)socks[i]->Write(m);
  }
  int cookies = 0, answered = 0;
  for (auto& s : socks) {
    Bytes buf(65535);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
    auto n = s->Read(buf, ctx);
    if (!n) continue;
    answered++;
    auto msg = payload::ParseMessage(ByteView(buf.data(), *n));
    if (msg && payload::FindNotify(msg->Payloads, payload::NotifyType::COOKIE)) cookies++;
  }
  return {answered, cookies};
}

std::vector<std::unique_ptr<base::UDPSocket>> socketsTo(base::AddrPort to, int n) {
  std::vector<std::unique_ptr<base::UDPSocket>> socks;
  for (int i = 0; i < n; i++) socks.push_back(std::move(*base::UDPSocket::Dial(to)));
  return socks;
}

TEST(Responder, FloodOfInitRequestsTurnsCookiesOnAndStaysBounded) {
  Config c = baseConfig();
  c.CookieThreshold = 8;
  c.MaxHalfOpenPerSource = 16;
  c.MaxHalfOpen = 64;
  c.HalfOpenTimeout = std::chrono::hours(1);
  gateway gw(c);
  ASSERT_TRUE(gw.resp);
  Bytes req = capturedInit();
  ASSERT_GT(req.size(), payload::kHeaderLen);
  EXPECT_FALSE(gw.resp->CookiesRequired());

  // 40 sources (ports), none of which ever echoes a cookie: the first ones get state, the
  // rest a COOKIE answer that keeps nothing.
  auto socks = socketsTo(gw.resp->IKEAddr(), 40);
  auto [answered, cookies] = sendInits(req, socks);
  EXPECT_EQ(answered, 40);
  EXPECT_EQ(cookies, 40 - c.CookieThreshold);
  EXPECT_TRUE(gw.resp->CookiesRequired());
  EXPECT_EQ(gw.resp->HalfOpen(), c.CookieThreshold);
  // Resent requests find their half-open SAs and add none.
  auto again = sendInits(req, socks);
  EXPECT_EQ(again.first, 40);
  EXPECT_EQ(gw.resp->HalfOpen(), c.CookieThreshold);

  // A real client answers the cookie and gets in; its half-open SA ends with IKE_AUTH.
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  expectTraffic(gw, alice);
  EXPECT_EQ(gw.resp->HalfOpen(), c.CookieThreshold);
  EXPECT_EQ(gw.resp->Peers().size(), 1u);
}

TEST(Responder, HalfOpenSAsExpire) {
  Config c = baseConfig();
  c.CookieThreshold = 2;
  c.HalfOpenTimeout = 300ms;
  gateway gw(c);
  ASSERT_TRUE(gw.resp);
  Bytes req = capturedInit();
  ASSERT_GT(req.size(), payload::kHeaderLen);
  auto socks = socketsTo(gw.resp->IKEAddr(), 4);
  EXPECT_EQ(sendInits(req, socks).first, 4);
  EXPECT_TRUE(eventually([&] { return gw.resp->HalfOpen() == 0 && !gw.resp->CookiesRequired(); }));
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  expectTraffic(gw, alice);
}

// TCP streams that carry no peer do not stay open: one with a wrong prefix is closed at
// once, one that never authenticates once a handshake would have expired.
TEST(Responder, TCPStreamsWithoutAPeerAreClosed) {
  Config c = baseConfig();
  c.TCP = true;
  c.HalfOpenTimeout = 300ms;
  gateway gw(c);
  ASSERT_TRUE(gw.resp);
  base::AddrPort at = gw.resp->TCPAddr();
  ASSERT_TRUE(at.valid());
  auto wrong = base::TCPConn::Dial(at, 10s);
  ASSERT_TRUE(wrong);
  ASSERT_FALSE((*wrong)->Write(textBytes("GET / HTTP/1.1\r\n\r\n")));
  auto silent = ike::TCPStream::Dial("127.0.0.1", at.port, 10s);
  ASSERT_TRUE(silent) << silent.error().message();
  Bytes buf(64);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
  auto n = (*wrong)->Read(buf, ctx);
  ASSERT_FALSE(n);
  EXPECT_TRUE(errors::Is(n.error(), base::ErrEOF) || errors::Is(n.error(), base::ErrConnReset)) << n.error().message();
  (*silent)->SetReadDeadline(base::Clock::now() + kWait);
  auto f = (*silent)->ReadFrame();
  ASSERT_FALSE(f);
  EXPECT_TRUE(errors::Is(f.error(), base::ErrEOF) || errors::Is(f.error(), base::ErrConnReset)) << f.error().message();
}

TEST(Responder, ServeSaysGoodbyeToEveryPeer) {
  gateway gw(baseConfig());
  ASSERT_TRUE(gw.resp);
  peerClient alice(*gw.resp, "alice"), bob(*gw.resp, "bob");
  ASSERT_FALSE(alice.Connect());
  ASSERT_FALSE(bob.Connect());
  ASSERT_TRUE(gw.waitEvents(PeerEvent::Up, 2));
  EXPECT_FALSE(gw.Stop());
  ASSERT_TRUE(alice.waitEnded());
  ASSERT_TRUE(bob.waitEnded());
  EXPECT_TRUE(errors::Is(alice.endError(), ike::ErrPeerDeletedIKESA));
  EXPECT_TRUE(errors::Is(bob.endError(), ike::ErrPeerDeletedIKESA));
  EXPECT_TRUE(gw.resp->Peers().empty());
  EXPECT_EQ(gw.count(PeerEvent::Down), 2);
}

TEST(Responder, ServeReturnsWithASilentPeer) {
  gateway gw(baseConfig());
  ASSERT_TRUE(gw.resp);
  peerClient alice(*gw.resp, "alice");
  ASSERT_FALSE(alice.Connect());
  ASSERT_TRUE(gw.waitEvents(PeerEvent::Up, 1));
  alice.Deafen();
  // The goodbye goes unanswered; Serve still returns (after its bounded wait).
  EXPECT_FALSE(gw.Stop());
  EXPECT_TRUE(gw.resp->Peers().empty());
}

}  // namespace
}  // namespace kestrune::responder
