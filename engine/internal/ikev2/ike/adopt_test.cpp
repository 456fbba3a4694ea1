// Two adopted clients back to back: side 0 initiated the IKE SA, side 1 answered it.
// A wire carries each side's messages to the other's Deliver on one courier task, in
// order, and keeps a copy of everything sent; no sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "base/printf.h"
#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/ikev2/ike/sk.h"

namespace kestrune::ike {
namespace {

using payload::ExchangeType;
using payload::PayloadType;
using payload::ProtocolID;
using payload::TransformType;

constexpr auto kWait = std::chrono::seconds(10);
constexpr uint64_t kAdoptSPIi = 0x1010101010101010ULL, kAdoptSPIr = 0x2020202020202020ULL;
constexpr uint32_t kChildIn0 = 0xa0000001, kChildIn1 = 0xb0000001;  // each side's inbound SPI

Bytes be32(uint32_t v) {
  Bytes b;
  base::appendBE32(b, v);
  return b;
}

bool isRequest(const Bytes& m, ExchangeType t) {
  auto h = payload::ParseHeader(m);
  return h && !h->IsResponse() && h->ExchangeType == t;
}
bool isFragment(const Bytes& m) {
  auto h = payload::ParseHeader(m);
  return h && h->NextPayload == PayloadType::SKF;
}

class Wire {
 public:
  Wire() : courier([this] { run(); }) {}
  ~Wire() { stop(); }

  void connect(Client* side0, Client* side1) {
    std::lock_guard lk(mu);
    to[0] = side1;
    to[1] = side0;
  }
  void post(int from, ByteView m) {
    {
      std::lock_guard lk(mu);
      sent[from].emplace_back(m.begin(), m.end());
      if (dropNext[from] > 0) {
        dropNext[from]--;
      } else {
        (holding ? held : queue).push_back({from, Bytes(m.begin(), m.end())});
      }
    }
    cv.notify_all();
  }
  // Keeps every message back until release (to make requests cross).
  void hold() {
    std::lock_guard lk(mu);
    holding = true;
  }
  void release() {
    {
      std::lock_guard lk(mu);
      holding = false;
      for (auto& m : held) queue.push_back(std::move(m));
      held.clear();
    }
    cv.notify_all();
  }
  void drop(int from, int n) {
    std::lock_guard lk(mu);
    dropNext[from] = n;
  }
  // Waits until what side `from` sent satisfies pred.
  bool waitSent(int from, const std::function<bool(const std::vector<Bytes>&)>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return pred(sent[from]); });
  }
  std::vector<Bytes> sentBy(int from) {
    std::lock_guard lk(mu);
    return sent[from];
  }
  // Waits until everything posted so far has been delivered.
  bool drained() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return queue.empty() && !busy; });
  }
  void stop() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    cv.notify_all();
    if (courier.joinable()) courier.join();
  }

 private:
  void run() {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return stopping || !queue.empty(); });
      if (stopping) return;
      auto [from, m] = std::move(queue.front());
      queue.pop_front();
      Client* dst = to[from];
      busy = true;
      lk.unlock();
      if (dst) dst->Deliver(std::move(m));
      lk.lock();
      busy = false;
      cv.notify_all();
    }
  }

  std::mutex mu;
  std::condition_variable cv;
  Client* to[2] = {nullptr, nullptr};
  std::deque<std::pair<int, Bytes>> queue, held;
  std::vector<Bytes> sent[2];
  int dropNext[2] = {0, 0};
  bool holding = false, stopping = false, busy = false;
  std::thread courier;
};

// What one side told its session.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::vector<std::pair<uint64_t, uint64_t>> ike;

  ControlEvents handlers() {
    ControlEvents ev;
    ev.childInbound = [this](const ClientResult& r) { add(base::Sprintf("inbound %#x", r.InboundSPI)); };
    ev.childCurrent = [this](const ClientResult& r) { add(base::Sprintf("current %#x", r.InboundSPI)); };
    ev.childRemoved = [this](uint32_t in) { add(base::Sprintf("removed %#x", in)); };
    ev.ended = [this](base::Error e) { add("ended: " + e.message()); };
    ev.ikeRekeyed = [this](uint64_t i, uint64_t r) {
      {
        std::lock_guard lk(mu);
        ike.emplace_back(i, r);
      }
      add("ike");
    };
    return ev;
  }
  void add(std::string e) {
    {
      std::lock_guard lk(mu);
      seen.push_back(std::move(e));
    }
    cv.notify_all();
  }
  bool waitFor(const std::string& e) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return std::find(seen.begin(), seen.end(), e) != seen.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::optional<std::pair<uint64_t, uint64_t>> lastIKE() {
    std::lock_guard lk(mu);
    if (ike.empty()) return std::nullopt;
    return ike.back();
  }
};

struct Options {
  bool frag = false;
  std::vector<payload::TrafficSelector> localTS[2], remoteTS[2];
};

// One IKE SA and its first Child SA as both handshakes would have left them.
struct Material {
  Suite suite;
  SAKeys keys;
  ESPSuite esp;
  ChildKeys child;  // from side 0's view
};
Material material() {
  Material m;
  m.suite = *buildSuite(20, 256, 5, 0, 31);
  Bytes shared(32, 0x5a), ni(32, 0x01), nr(32, 0x02);
  m.keys = DeriveIKEKeys(*m.suite.PRF, shared, ni, kAdoptSPIi, kAdoptSPIr, nr, m.suite.encKeyLen(), m.suite.integKeyLen())->keys;
  payload::Proposal p{1, ProtocolID::ESP, be32(1), {{TransformType::ENCR, 20, 256}, {TransformType::ESN, 0, 0}}};
  m.esp = SelectESPSuite(std::vector<payload::Proposal>{p})->suite;
  size_t enc = m.esp.encKeyLen(), integ = m.esp.integKeyLen();
  m.child = splitChildKeys(*DeriveChildKeys(*m.suite.PRF, m.keys.SKd, {}, 2 * (enc + integ), ni, nr), enc, integ);
  return m;
}

struct Pair {
  explicit Pair(Options o = {}) : mat(material()), authAnswer(sealAuthAnswer()) {
    for (int s = 0; s < 2; s++) {
      EstablishedSA e;
      e.SPIi = kAdoptSPIi;
      e.SPIr = kAdoptSPIr;
      e.Initiator = s == 0;
      e.suite = mat.suite;
      e.Keys = mat.keys;
      e.Frag = o.frag;
      // After IKE_SA_INIT (0) and IKE_AUTH (1).
      e.SendMsgID = s == 0 ? 2 : 0;
      e.RecvMsgID = s == 0 ? 0 : 2;
      if (s == 1) e.LastResponse = {authAnswer};
      ClientResult& c = e.Child;
      c.InboundSPI = s == 0 ? kChildIn0 : kChildIn1;
      c.OutboundSPI = s == 0 ? kChildIn1 : kChildIn0;
      c.Suite = mat.esp;
      const ChildKeys& k = mat.child;
      c.EncKeyOut = s == 0 ? k.outEnc : k.inEnc;
      c.IntegKeyOut = s == 0 ? k.outInteg : k.inInteg;
      c.EncKeyIn = s == 0 ? k.inEnc : k.outEnc;
      c.IntegKeyIn = s == 0 ? k.inInteg : k.outInteg;
      c.ServerAddr = base::AddrPort{base::IPAddr::V4(192, 0, 2, s == 0 ? 2 : 1), 4500};
      e.LocalTS = o.localTS[s];
      e.RemoteTS = o.remoteTS[s];
      ClientConfig cfg;
      cfg.RetransmitBase = std::chrono::milliseconds(50);
      cfg.Logger = getenv("IKE_TEST_LOG") ? vlog::Text(std::make_shared<base::StdioWriter>(stderr))
                                          : vlog::Text(std::make_shared<base::NullWriter>());
      side[s] = Client::Adopt(cfg, std::move(e), [this, s](ByteView m) {
        wire.post(s, m);
        return base::Error();
      });
      side[s]->SetEvents(events[s].handlers());
    }
    wire.connect(side[0].get(), side[1].get());
    side[0]->Attach();
    side[1]->Attach();
  }
  ~Pair() {
    (void)side[0]->Close();
    (void)side[1]->Close();
    wire.stop();
  }
  Bytes sealAuthAnswer() const {
    payload::Builder b;
    b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, payload::NotifyType{16393}, {}, {}));
    return *buildEncryptedMessage(kAdoptSPIi, kAdoptSPIr, ExchangeType::IKE_AUTH, payload::kFlagResponse, 1, true, mat.suite,
                                  mat.keys, b.FirstType(), b.Bytes());
  }
  // Called from the test's exchange threads too.
  base::Context within() {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), kWait);
    std::lock_guard lk(cancelMu);
    cancels.push_back(cancel);
    return ctx;
  }

  Material mat;
  // The answer side 1 gave to IKE_AUTH, as the responder's handshake would hand it over.
  Bytes authAnswer;
  Wire wire;  // outlives the clients, whose transports post to it
  Events events[2];
  std::unique_ptr<Client> side[2];
  std::mutex cancelMu;
  std::vector<base::CancelFunc> cancels;
};

// a sends on what b receives on, and the other way round.
void expectMirrored(const ClientResult& a, const ClientResult& b) {
  EXPECT_EQ(a.OutboundSPI, b.InboundSPI);
  EXPECT_EQ(a.InboundSPI, b.OutboundSPI);
  EXPECT_EQ(a.Suite.EncrID, b.Suite.EncrID);
  EXPECT_FALSE(a.EncKeyOut.empty());
  EXPECT_EQ(a.EncKeyOut, b.EncKeyIn);
  EXPECT_EQ(a.IntegKeyOut, b.IntegKeyIn);
  EXPECT_EQ(a.EncKeyIn, b.EncKeyOut);
  EXPECT_EQ(a.IntegKeyIn, b.IntegKeyOut);
  EXPECT_NE(a.EncKeyOut, a.EncKeyIn);
}

// Rekeys the Child SA from side s and deletes the old one, as a session does.
void rekeyChild(Pair& p, int s) {
  Client& me = *p.side[s];
  Client& peer = *p.side[1 - s];
  ClientResult before = peer.CurrentResult();
  auto got = me.RekeyChild(p.within());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Result.InboundSPI, me.CurrentResult().InboundSPI);
  ASSERT_FALSE(me.DeleteChildSA(p.within(), got->OldInboundSPI)) << "delete of the old Child SA";
  Events& pe = p.events[1 - s];
  EXPECT_TRUE(pe.waitFor(base::Sprintf("inbound %#x", got->Result.OutboundSPI)));
  EXPECT_TRUE(pe.waitFor(base::Sprintf("current %#x", got->Result.OutboundSPI)));
  EXPECT_TRUE(pe.waitFor(base::Sprintf("removed %#x", before.InboundSPI)));
  expectMirrored(me.CurrentResult(), peer.CurrentResult());
  EXPECT_NE(me.CurrentResult().EncKeyOut, before.EncKeyIn);  // new keys
}

bool noneEnded(Events& e) {
  auto all = e.all();
  return std::none_of(all.begin(), all.end(), [](const std::string& x) { return x.rfind("ended", 0) == 0; });
}

TEST(AdoptedControl, ExchangesStartedByEitherSide) {
  struct Case {
    const char* name;
    int starter;  // 0 initiated the IKE SA, 1 answered it
  };
  for (const Case& c : {Case{"the IKE SA initiator starts", 0}, Case{"the IKE SA responder starts", 1}}) {
    SCOPED_TRACE(c.name);
    Pair p;
    const int s = c.starter, o = 1 - s;
    Client& me = *p.side[s];
    Client& peer = *p.side[o];
    EXPECT_EQ(me.ikeInitiator(), s == 0);
    EXPECT_EQ(me.CurrentServerAddr(), (base::AddrPort{base::IPAddr::V4(192, 0, 2, s == 0 ? 2 : 1), 4500}));
    EXPECT_EQ(me.DataConn(), nullptr);

    // Liveness check.
    uint32_t sendID = me.nextMessageID(), peerRecv = peer.nextPeerMessageID();
    ASSERT_FALSE(me.SendDPD(p.within()));
    EXPECT_EQ(me.nextMessageID(), sendID + 1);
    EXPECT_EQ(peer.nextPeerMessageID(), peerRecv + 1);

    rekeyChild(p, s);

    // IKE SA rekey: both sides announce the same new SA and run on it.
    ASSERT_FALSE(me.RekeyIKE(p.within()));
    ASSERT_TRUE(p.wire.drained());
    auto want = std::make_pair(me.initiatorSPI(), me.responderSPI());
    EXPECT_NE(want, std::make_pair(kAdoptSPIi, kAdoptSPIr));
    EXPECT_EQ(p.events[s].lastIKE(), want);
    EXPECT_EQ(p.events[o].lastIKE(), want);
    EXPECT_EQ(std::make_pair(peer.initiatorSPI(), peer.responderSPI()), want);
    EXPECT_TRUE(me.ikeInitiator());
    EXPECT_FALSE(peer.ikeInitiator());
    EXPECT_EQ(me.nextMessageID(), 0u);
    EXPECT_EQ(peer.nextMessageID(), 0u);
    ASSERT_FALSE(peer.SendDPD(p.within()));
    ASSERT_FALSE(me.SendDPD(p.within()));
    // Child SA keys now come from the new IKE SA's SK_d; the other side rekeys this time.
    rekeyChild(p, o);

    // And the peer rekeys the IKE SA back.
    ASSERT_FALSE(peer.RekeyIKE(p.within()));
    ASSERT_TRUE(p.wire.drained());
    want = std::make_pair(peer.initiatorSPI(), peer.responderSPI());
    EXPECT_EQ(p.events[s].lastIKE(), want);
    EXPECT_EQ(p.events[o].lastIKE(), want);
    EXPECT_EQ(std::make_pair(me.initiatorSPI(), me.responderSPI()), want);
    ASSERT_FALSE(me.SendDPD(p.within()));
    EXPECT_TRUE(noneEnded(p.events[0]));
    EXPECT_TRUE(noneEnded(p.events[1]));
  }
}

TEST(AdoptedControl, DeletesReachThePeer) {
  struct Case {
    const char* name;
    int starter;
    bool ike;  // else the Child SA in use
    const char* peerSees;
  };
  const Case cases[] = {
      {"initiator deletes the IKE SA", 0, true, "ended: ike: gateway deleted the IKE SA"},
      {"responder deletes the IKE SA", 1, true, "ended: ike: gateway deleted the IKE SA"},
      {"initiator deletes the Child SA", 0, false, "ended: ike: gateway deleted the Child SA in use"},
      {"responder deletes the Child SA", 1, false, "ended: ike: gateway deleted the Child SA in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Client& me = *p.side[c.starter];
    base::Error e = c.ike ? me.DeleteIKESA(p.within()) : me.DeleteChildSA(p.within(), me.CurrentResult().InboundSPI);
    ASSERT_FALSE(e) << e.message();
    EXPECT_TRUE(p.events[1 - c.starter].waitFor(c.peerSees));
    if (c.ike) {
      // Goodbye said: nothing more is started.
      EXPECT_TRUE(errors::Is(me.SendDPD(p.within()), ErrClientClosing));
    }
  }
}

// RFC 7296 2.8.1 and 2.8.2: both sides rekey at once. The wire holds both requests until
// each side has sent its own, so they cross; whichever nonces decide, one side's rekey is
// redundant and both end up on the same SA.
TEST(AdoptedControl, CrossingRekeysSettleOnOneSA) {
  for (bool ike : {false, true}) {
    SCOPED_TRACE(ike ? "IKE SA" : "Child SA");
    Pair p;
    p.wire.hold();
    base::Result<RekeyedChild> child[2] = {base::Fail(base::Error()), base::Fail(base::Error())};
    base::Error ikeErr[2];
    std::thread t[2];
    for (int s = 0; s < 2; s++) {
      t[s] = std::thread([&, s] {
        if (ike) {
          ikeErr[s] = p.side[s]->RekeyIKE(p.within());
        } else {
          child[s] = p.side[s]->RekeyChild(p.within());
        }
      });
    }
    for (int s = 0; s < 2; s++) {
      EXPECT_TRUE(p.wire.waitSent(s, [](const std::vector<Bytes>& sent) {
        return std::any_of(sent.begin(), sent.end(), [](const Bytes& m) { return isRequest(m, ExchangeType::CREATE_CHILD_SA); });
      }));
    }
    p.wire.release();
    t[0].join();
    t[1].join();
    if (ike) {
      int lost = errors::Is(ikeErr[0], ErrRekeyCollision) + errors::Is(ikeErr[1], ErrRekeyCollision);
      EXPECT_EQ(lost, 1) << ikeErr[0].message() << " / " << ikeErr[1].message();
      int won = errors::Is(ikeErr[0], ErrRekeyCollision) ? 1 : 0;
      EXPECT_FALSE(ikeErr[won]) << ikeErr[won].message();
      ASSERT_TRUE(p.wire.drained());
      auto want = std::make_pair(p.side[won]->initiatorSPI(), p.side[won]->responderSPI());
      EXPECT_TRUE(p.side[won]->ikeInitiator());
      EXPECT_EQ(std::make_pair(p.side[1 - won]->initiatorSPI(), p.side[1 - won]->responderSPI()), want);
      EXPECT_EQ(p.events[0].lastIKE(), want);
      EXPECT_EQ(p.events[1].lastIKE(), want);
      // The loser's Delete of its own SA reached the winner: the winner keeps no spare.
      ASSERT_FALSE(p.side[0]->SendDPD(p.within()));
      ASSERT_FALSE(p.side[1]->SendDPD(p.within()));
      rekeyChild(p, 1 - won);
    } else {
      int lost = !child[0].has_value() + !child[1].has_value();
      ASSERT_EQ(lost, 1);
      int won = child[0].has_value() ? 0 : 1;
      EXPECT_TRUE(errors::Is(child[1 - won].error(), ErrRekeyCollision)) << child[1 - won].error().message();
      // The winner deletes the SA both rekeyed; the loser moves to the winner's new one.
      ASSERT_FALSE(p.side[won]->DeleteChildSA(p.within(), child[won]->OldInboundSPI));
      ASSERT_TRUE(p.wire.drained());
      EXPECT_EQ(p.side[won]->CurrentResult().InboundSPI, child[won]->Result.InboundSPI);
      expectMirrored(p.side[0]->CurrentResult(), p.side[1]->CurrentResult());
      EXPECT_TRUE(p.events[1 - won].waitFor(base::Sprintf("current %#x", child[won]->Result.OutboundSPI)));
    }
    EXPECT_TRUE(noneEnded(p.events[0]));
    EXPECT_TRUE(noneEnded(p.events[1]));
  }
}

// A request seen twice gets the same answer octets again, once, and nothing is redone.
TEST(AdoptedControl, RepeatedRequestsGetTheCachedAnswer) {
  std::vector<payload::TrafficSelector> many;
  for (uint8_t i = 0; i < 100; i++) {
    many.push_back({payload::TSType::TS_IPV4_ADDR_RANGE, 0, 0, 65535, base::IPAddr::V4(10, i, 0, 0),
                    base::IPAddr::V4(10, i, 255, 255)});
  }
  Options fragmented;
  fragmented.frag = true;
  fragmented.localTS[0] = many;
  struct Case {
    const char* name;
    int starter;
    Options opts;
    bool rekey;  // else a liveness check
    size_t parts;  // of the request and of its answer
  };
  const Case cases[] = {
      {"liveness check to the responder", 0, {}, false, 1},
      {"Child SA rekey to the initiator", 1, {}, true, 1},
      {"fragmented Child SA rekey to the responder", 0, fragmented, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p(c.opts);
    const int s = c.starter, o = 1 - s;
    if (c.rekey) {
      ASSERT_TRUE(p.side[s]->RekeyChild(p.within()).has_value());
    } else {
      ASSERT_FALSE(p.side[s]->SendDPD(p.within()));
    }
    ASSERT_TRUE(p.wire.drained());
    // The request and its answer, one copy of each message (the starter may have resent).
    uint32_t id = p.side[s]->nextMessageID() - 1;
    auto of = [&](int side, bool response, size_t from = 0) {
      std::vector<Bytes> out;
      auto sent = p.wire.sentBy(side);
      for (size_t i = from; i < sent.size(); i++) {
        auto h = payload::ParseHeader(sent[i]);
        if (h && h->MessageID == id && h->IsResponse() == response &&
            std::find(out.begin(), out.end(), sent[i]) == out.end()) {
          out.push_back(sent[i]);
        }
      }
      return out;
    };
    std::vector<Bytes> req = of(s, false), answer = of(o, true);
    ASSERT_GE(req.size(), c.parts);
    ASSERT_GE(answer.size(), c.parts);
    auto events = p.events[o].all();
    uint32_t recv = p.side[o]->nextPeerMessageID();
    size_t n = p.wire.sentBy(o).size();
    for (const Bytes& m : req) p.side[o]->Deliver(m);
    // A liveness check behind the repeat: once it is answered, the repeat was handled.
    ASSERT_FALSE(p.side[s]->SendDPD(p.within()));
    std::vector<Bytes> again;
    auto sent = p.wire.sentBy(o);
    for (size_t i = n; i < sent.size(); i++) {
      if (payload::ParseHeader(sent[i])->MessageID == id) again.push_back(sent[i]);
    }
    EXPECT_EQ(again, answer);
    EXPECT_EQ(p.side[o]->nextPeerMessageID(), recv + 1);
    EXPECT_EQ(p.events[o].all(), events);
  }
}

TEST(AdoptedControl, HandedOverAnswerIsResent) {
  Pair p;
  // The initiator repeats its IKE_AUTH request (ID 1): the handshake's answer goes out again.
  payload::Builder b;
  b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, payload::NotifyType{16393}, {}, {}));
  Bytes again = *buildEncryptedMessage(kAdoptSPIi, kAdoptSPIr, ExchangeType::IKE_AUTH, payload::kFlagInitiator, 1, false,
                                       p.mat.suite, p.mat.keys, b.FirstType(), b.Bytes());
  p.side[1]->Deliver(again);
  ASSERT_TRUE(p.wire.waitSent(1, [](const std::vector<Bytes>& sent) { return !sent.empty(); }));
  EXPECT_EQ(p.wire.sentBy(1), std::vector<Bytes>{p.authAnswer});
  EXPECT_EQ(p.side[1]->nextPeerMessageID(), 2u);
}

TEST(AdoptedControl, LostRequestIsResent) {
  for (int s : {0, 1}) {
    Pair p;
    p.wire.drop(s, 2);
    ASSERT_FALSE(p.side[s]->SendDPD(p.within()));
    auto sent = p.wire.sentBy(s);
    ASSERT_GE(sent.size(), 3u);
    for (const Bytes& m : sent) EXPECT_EQ(m, sent[0]);
  }
}

// Many selectors make a Child SA rekey request, and its answer that echoes them, larger than
// the fragment threshold: with fragmentation both go as SKF fragments, without it whole.
TEST(AdoptedControl, SelectorsAndFragmentation) {
  std::vector<payload::TrafficSelector> many;
  for (uint8_t i = 0; i < 100; i++) {
    many.push_back({payload::TSType::TS_IPV4_ADDR_RANGE, 0, 0, 65535, base::IPAddr::V4(10, i, 0, 0),
                    base::IPAddr::V4(10, i, 255, 255)});
  }
  std::vector<payload::TrafficSelector> lease = {
      {payload::TSType::TS_IPV4_ADDR_RANGE, 0, 0, 65535, base::IPAddr::V4(10, 9, 0, 2), base::IPAddr::V4(10, 9, 0, 2)}};
  struct Case {
    const char* name;
    int starter;
    bool frag;
    std::vector<payload::TrafficSelector> local, remote;  // the starter's
    bool fragments;
  };
  const Case cases[] = {
      {"responder offers its own selectors", 1, false, many, lease, false},
      {"initiator offers its own selectors", 0, false, lease, many, false},
      {"no selectors given: all addresses", 1, false, {}, {}, false},
      {"large request from the responder, fragmented", 1, true, many, lease, true},
      {"large request from the initiator, fragmented", 0, true, lease, many, true},
      {"small request with fragmentation on", 0, true, {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.frag = c.frag;
    o.localTS[c.starter] = c.local;
    o.remoteTS[c.starter] = c.remote;
    Pair p(o);
    const int s = c.starter;
    ASSERT_NO_FATAL_FAILURE(rekeyChild(p, s));
    auto mine = p.wire.sentBy(s), theirs = p.wire.sentBy(1 - s);
    // The rekey is the first exchange: its request and answer come first.
    auto reqEnd = std::find_if(mine.begin(), mine.end(), [](const Bytes& m) { return !isRequest(m, ExchangeType::CREATE_CHILD_SA); });
    size_t reqParts = static_cast<size_t>(reqEnd - mine.begin());
    size_t fragsSent = static_cast<size_t>(std::count_if(mine.begin(), mine.end(), isFragment));
    size_t fragsAnswered = static_cast<size_t>(std::count_if(theirs.begin(), theirs.end(), isFragment));
    if (c.fragments) {
      EXPECT_GE(reqParts, 2u);
      EXPECT_GE(fragsSent, 2u);
      EXPECT_GE(fragsAnswered, 2u);
      for (const Bytes& m : mine) EXPECT_LE(m.size(), kFragmentThreshold);
    } else {
      EXPECT_EQ(fragsSent + fragsAnswered, 0u);
      auto in = decryptAndParseInners(mine.front(), s == 1, p.mat.suite, p.mat.keys);
      ASSERT_TRUE(in.has_value()) << in.error().message();
      auto want = [](const std::vector<payload::TrafficSelector>& ts) {
        return payload::MarshalTS(ts.empty() ? dualStackTS() : ts);
      };
      auto body = [](const std::optional<payload::RawPayload>& pl) { return pl ? Bytes(pl->Body.begin(), pl->Body.end()) : Bytes(); };
      EXPECT_EQ(body(in->Find(PayloadType::TSi)), want(c.local));
      EXPECT_EQ(body(in->Find(PayloadType::TSr)), want(c.remote));
    }
  }
}

}  // namespace
}  // namespace kestrune::ike
