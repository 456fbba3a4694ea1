// The running session against the scripted gateway on loopback: the liveness check, the
// gateway's Delete, rekeys and the switch-over of the data path, and the goodbye on Close.
// The adapter is an in-memory device; the timer periods are shortened.
#include "engine/ikev2/session.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "engine/internal/ikev2/ike/client_testing.h"

namespace kestrune::ikev2 {
namespace {

using namespace std::chrono_literals;
using ike::Bytes;
using namespace ike::scripted;

// An adapter that never produces a packet and swallows what is written.
class quietDevice final : public dataplane::tunDevice {
 public:
  // Blocks until close() sets the flag and then fails with ErrNetClosed, without ever filling the
  // buffer. A reader of this adapter is therefore released by close() and by nothing else.
  base::Result<size_t> read(std::span<uint8_t>) override {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closed; });
    return base::Fail(base::ErrNetClosed);
  }
  base::Result<size_t> write(std::span<const uint8_t> pkt) override { return pkt.size(); }
  base::Error close() override {
    {
      // The flag changes under the mutex so that a reader between its check and its wait cannot
      // miss it. The inner scope ends before the notify, so the woken reader does not run into a
      // lock still held here.
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
    return {};
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
};

// A connected client inside a session, and the gateway side for the test to drive.
struct Running {
  // The lambda sets handOver before the fake gateway is built from the script, whatever script the
  // test passed. Members are built in declaration order and destroyed in reverse, so the session
  // goes first, while gw and the fake's sockets still exist.
  explicit Running(SessionTiming t, Script sc = {}) : fake([&] {
    sc.handOver = true;
    return sc;
  }()) {
    ike::ClientConfig cfg = fake.config();
    cfg.RetransmitBase = 20ms;
    auto c = std::make_unique<ike::Client>(cfg);
    auto r = c->Connect();
    if (!r) {
      // A constructor cannot use the ASSERT macros, so the failure is recorded and gw and s stay
      // null. Each test has to check r.s before it touches either of them.
      ADD_FAILURE() << "connect: " << r.error().message();
      return;
    }
    first = *r;
    gw = std::make_unique<Gateway>(fake);
    auto tunnel = ike::BuildTunnel(first);
    s = std::make_unique<session>(std::move(c),
                                  std::make_unique<dataplane::TUN>(std::make_unique<quietDevice>(), "quiet0"),
                                  *tunnel, vlog::Text(std::make_shared<base::NullWriter>()), std::nullopt, t);
  }
  // The base timing for the tests: a test sets just the period it is about, so no rekey or
  // liveness request of the session's own turns up between the messages it scripts.
  static SessionTiming quiet() {
    SessionTiming t;
    t.RekeyInterval = -1ns;
    t.IKERekeyInterval = -1ns;
    t.LivenessInterval = -1ns;
    return t;
  }

  ike::scripted::FakeResponder fake;
  ike::ClientResult first;
  std::unique_ptr<Gateway> gw;
  std::unique_ptr<session> s;  // null when the handshake failed
};

base::Context within(std::chrono::milliseconds d) { return base::WithTimeout(base::Context(), d).first; }

TEST(Session, UnansweredLivenessCheckEndsTheSession) {
  SessionTiming t = Running::quiet();
  t.LivenessInterval = 100ms;
  t.LivenessTimeout = 300ms;
  Running r(t);
  ASSERT_TRUE(r.s);
  // The 10 s limit only bounds a failing run. If the session did not end, Wait would return the
  // context's deadline error and the next check would tell the two apart.
  base::Error e = r.s->Wait(within(10000ms));
  EXPECT_TRUE(errors::Is(e, ErrGatewayNotResponding)) << e.message();
  EXPECT_EQ(e.message(), "ikev2: gateway not responding");
  // Nobody read the gateway's socket until now, so the request is still queued there although the
  // session has already ended. An INFORMATIONAL request without payloads is how IKEv2 asks whether
  // the peer is alive.
  auto dpd = r.gw->recv(1000ms);
  ASSERT_TRUE(dpd.has_value());  // the check that went unanswered
  EXPECT_EQ(dpd->h.ExchangeType, payload::ExchangeType::INFORMATIONAL);
  EXPECT_TRUE(dpd->in.Payloads.empty());
}

TEST(Session, AnsweredLivenessChecksKeepItUpAndCloseSaysGoodbye) {
  SessionTiming t = Running::quiet();
  t.LivenessInterval = 50ms;
  t.LivenessTimeout = 10000ms;  // the test answers; only a stalled machine could miss this
  Running r(t);
  ASSERT_TRUE(r.s);
  for (int i = 0; i < 3; i++) {
    auto dpd = r.gw->recv();
    ASSERT_TRUE(dpd.has_value());
    EXPECT_TRUE(dpd->in.Payloads.empty());
    r.gw->respond(r.gw->sa, *dpd, payload::Builder{});
  }
  // Running into the short deadline is the good outcome here: Wait would return something else if
  // the session had ended.
  EXPECT_TRUE(errors::Is(r.s->Wait(within(20ms)), base::ErrDeadlineExceeded));
  // Close() runs on its own thread because its Delete has to be answered by this one, which plays
  // the gateway.
  std::thread closer([&] { (void)r.s->Close(); });
  // Liveness checks may still arrive ahead of the Delete. The loop answers each empty request and
  // stops at the first one that carries a payload, or with no value when recv() gives up.
  std::optional<Got> bye;
  while ((bye = r.gw->recv()) && bye->in.Payloads.empty()) r.gw->respond(r.gw->sa, *bye, payload::Builder{});
  ASSERT_TRUE(bye.has_value());
  auto del = bye->in.Find(payload::PayloadType::Delete);
  ASSERT_TRUE(del.has_value());
  EXPECT_EQ(payload::ParseDelete(del->Body)->Protocol, payload::ProtocolID::IKE);
  r.gw->respond(r.gw->sa, *bye, payload::Builder{});
  closer.join();
}

TEST(Session, GatewayDeleteEndsTheSessionWithoutGoodbye) {
  Running r(Running::quiet());
  ASSERT_TRUE(r.s);
  payload::Builder b;
  // A Delete for the IKE SA lists no SPIs and gives their size as 0, because the message already
  // travels on the SA it ends.
  b.Add(payload::PayloadType::Delete, false, payload::MarshalDelete(payload::ProtocolID::IKE, 0, {}));
  r.gw->request(r.gw->sa, payload::ExchangeType::INFORMATIONAL, b);
  // Takes the client's answer off the socket, so that the last recv() of this test can only see
  // something sent afterwards.
  ASSERT_TRUE(r.gw->recv().has_value());
  base::Error e = r.s->Wait(within(10000ms));
  EXPECT_TRUE(errors::Is(e, ike::ErrPeerDeletedIKESA)) << e.message();
  EXPECT_EQ(e.message(), "ikev2: ike: gateway deleted the IKE SA");
  (void)r.s->Close();
  EXPECT_FALSE(r.gw->recv(100ms).has_value());  // no Delete for an SA the gateway dropped
}

TEST(Session, ChildSARekeysSwitchTheDataPath) {
  Running r(Running::quiet());
  ASSERT_TRUE(r.s);
  Gateway& g = *r.gw;
  // Ours: the new tunnel goes in, the old SA is deleted, one tunnel is left.
  std::thread gwSide([&] {
    auto req = g.recv();
    ASSERT_TRUE(req.has_value());
    payload::Builder b;
    // 0x01010101 is the SPI the gateway picks for its own inbound direction. The second half of
    // the test names the same SA by it, in REKEY_SA and in the Delete.
    b.Add(payload::PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwESP(0x01010101)}));
    b.Add(payload::PayloadType::Nonce, false, payload::MarshalNonce(Bytes(32, 3)));
    g.respond(g.sa, *req, b);
    auto del = g.recv();
    ASSERT_TRUE(del.has_value());
    g.respond(g.sa, *del, payload::Builder{});
  });
  // Blocks until gwSide has answered, which is why the gateway needs a thread. The tunnel count is
  // checked right after without polling, so the old tunnel must be gone by the time this returns.
  base::Error e = r.s->rekeyChild();
  gwSide.join();
  EXPECT_FALSE(e) << e.message();
  uint32_t mine = r.s->currentInboundSPI();
  EXPECT_NE(mine, r.first.InboundSPI);
  EXPECT_EQ(r.s->pump().Stats().Tunnels, 1);

  // The gateway's: received on at once, sent on after its Delete of the old SA.
  payload::Builder b;
  // REKEY_SA names the SA to be replaced by the SPI its sender receives on, hence the gateway's
  // 0x01010101 and not the client's `mine`.
  b.Add(payload::PayloadType::Notify, false,
        payload::MarshalNotify(payload::ProtocolID::ESP, payload::NotifyType::REKEY_SA, be32(0x01010101), {}));
  b.Add(payload::PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwESP(0x02020202)}));
  b.Add(payload::PayloadType::Nonce, false, payload::MarshalNonce(Bytes(32, 4)));
  g.request(g.sa, payload::ExchangeType::CREATE_CHILD_SA, b);
  auto ans = g.recv();
  ASSERT_TRUE(ans.has_value());
  auto sa = ans->in.Find(payload::PayloadType::SA);
  ASSERT_TRUE(sa.has_value());
  auto props = payload::ParseSA(sa->Body);
  ASSERT_TRUE(props && !props->empty());
  // The SPI in the client's answer is the one it will receive on, so it is what
  // currentInboundSPI() must report once the switch is complete.
  uint32_t theirs = base::getBE32(props->front().SPI.data());
  // Between the rekey and the Delete both tunnels are installed: packets on either can be
  // received, while the current one is still `mine`.
  EXPECT_EQ(r.s->pump().Stats().Tunnels, 2);
  EXPECT_EQ(r.s->currentInboundSPI(), mine);
  Bytes old = be32(0x01010101);
  payload::Builder d;
  d.Add(payload::PayloadType::Delete, false,
        payload::MarshalDelete(payload::ProtocolID::ESP, 4, std::span<const Bytes>(&old, 1)));
  g.request(g.sa, payload::ExchangeType::INFORMATIONAL, d);
  ASSERT_TRUE(g.recv().has_value());
  // The answer to the Delete can get here before the session has dropped the old tunnel, so the
  // count is polled for up to 10 s. If it never reaches 1, the checks below report it.
  auto deadline = base::Clock::now() + 10s;
  while (r.s->pump().Stats().Tunnels != 1 && base::Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(r.s->pump().Stats().Tunnels, 1);
  EXPECT_EQ(r.s->currentInboundSPI(), theirs);
  EXPECT_TRUE(errors::Is(r.s->Wait(within(20ms)), base::ErrDeadlineExceeded));
}

TEST(Session, IKESARekeyKeepsTheChildSA) {
  Running r(Running::quiet());
  ASSERT_TRUE(r.s);
  Gateway& g = *r.gw;
  std::thread gwSide([&] {
    auto req = g.recv();
    ASSERT_TRUE(req.has_value());
    auto kePayload = req->in.Find(payload::PayloadType::KE);
    ASSERT_TRUE(kePayload.has_value());
    auto ke = *payload::ParseKE(kePayload->Body);
    auto dh = std::move(*transform::DH(31));
    // The client needs a fresh public value to derive the keys of the new IKE SA. The test sends
    // nothing on that SA, so the gateway side keeps no keys for it.
    Bytes pub = *dh->Generate();
    payload::Builder b;
    b.Add(payload::PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{gwIKE(0x0707070707070707ULL)}));
    b.Add(payload::PayloadType::Nonce, false, payload::MarshalNonce(Bytes(32, 5)));
    b.Add(payload::PayloadType::KE, false, payload::MarshalKE(31, pub));
    g.respond(g.sa, *req, b);
    // The Delete of the old IKE SA still travels on that SA, so g.sa with its old keys serves for
    // the answer as well.
    auto del = g.recv();
    ASSERT_TRUE(del.has_value());
    g.respond(g.sa, *del, payload::Builder{});
  });
  base::Error e = r.s->rekeyIKE();
  gwSide.join();
  EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(r.s->ikeClient().responderSPI(), 0x0707070707070707ULL);
  // Message IDs start again from 0 on a new IKE SA. A counter carried over from the old one would
  // show here, since the handshake and the rekey had already used some.
  EXPECT_EQ(r.s->ikeClient().nextMessageID(), 0u);
  EXPECT_EQ(r.s->currentInboundSPI(), r.first.InboundSPI);
  EXPECT_EQ(r.s->pump().Stats().Tunnels, 1);
}

// The next datagram at the gateway's NAT-T socket and where it came from.
std::optional<Bytes> datagramAt(Running& r, base::AddrPort& from, std::chrono::milliseconds within = 10000ms) {
  // Large enough for any UDP datagram; it is cut down to the received length below, so callers can
  // rely on size().
  Bytes buf(65535);
  auto [ctx, cancel] = base::WithTimeout(base::Context(), within);
  // Reads the socket directly, because the roam test needs the sender's address and the
  // keepalives, which are not IKE messages. A timeout gives no value.
  auto n = r.fake.natt->Read(buf, ctx, &from);
  if (!n) return std::nullopt;
  buf.resize(*n);
  return buf;
}

TEST(Session, RoamMovesIKEAndTheDataPathToTheNewSocket) {
  SessionTiming t = Running::quiet();
  // Short enough that keepalives mix with the update and that one from the new socket follows soon
  // after the move.
  t.KeepaliveInterval = 50ms;
  Running r(t, Script{.mobike = true});
  ASSERT_TRUE(r.s);
  Gateway& g = *r.gw;
  base::AddrPort old = r.s->ikeClient().DataConn()->LocalAddr();
  // Roam() waits for the answer to its address update, which this thread has to send, so it runs
  // asynchronously.
  auto moved = std::async(std::launch::async, [&] { return r.s->Roam(); });
  // The update, among keepalives from the old socket.
  base::AddrPort from;
  std::optional<Got> update;
  while (!update) {
    auto d = datagramAt(r, from);
    ASSERT_TRUE(d.has_value()) << "no address update came";
    // On the NAT-T port four zero octets mark an IKE message. A keepalive, the single octet 0xFF,
    // already fails the size test, which also keeps the indexing in range; 00 00 00 00 followed by
    // a header passes and loses those four octets below.
    if (d->size() < 5 || (*d)[0] || (*d)[1] || (*d)[2] || (*d)[3]) continue;
    Bytes m(d->begin() + 4, d->end());
    auto h = payload::ParseHeader(m);
    auto in = ike::decryptAndParseInners(m, false, g.sa.suite, g.sa.keys);
    if (h && in && payload::FindNotify(in->Payloads, payload::NotifyType::UPDATE_SA_ADDRESSES)) update = Got{*h, *in, m};
  }
  EXPECT_NE(from, old);
  payload::Builder b;
  // The answer has to return the COOKIE2 data of the request unchanged; this shows the client that
  // it comes from a peer that received the update.
  b.Add(payload::PayloadType::Notify, false,
        payload::MarshalNotify({}, payload::NotifyType::COOKIE2, {},
                               payload::FindNotify(update->in.Payloads, payload::NotifyType::COOKIE2)->Data));
  g.gw.client = from;  // the gateway follows the update
  g.respond(g.sa, *update, b);
  base::Error e = moved.get();
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(r.s->ikeClient().DataConn()->LocalAddr(), from);

  // Keepalives leave from the new socket now (older ones from the old may still be queued).
  bool keepalive = false;
  base::AddrPort at;
  for (std::optional<Bytes> d; !keepalive && (d = datagramAt(r, at));) {
    // Both the content and the sender must match: a 0xFF octet from the old socket leaves the flag
    // false and the loop reads on. It also ends, still false, when no datagram comes in time.
    keepalive = d->size() == 1 && (*d)[0] == 0xFF && at == from;
  }
  EXPECT_TRUE(keepalive);
  // A request of the gateway sent to the new address is answered: the reader moved too.
  g.sa.nextReq = 0;
  g.request(g.sa, payload::ExchangeType::INFORMATIONAL, payload::Builder{});
  std::optional<Got> answer;
  // Skips requests of the client's own and stops at the first response, or when recv() gives up.
  while ((answer = g.recv()) && !answer->h.IsResponse()) {
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->h.MessageID, 0u);
  EXPECT_TRUE(errors::Is(r.s->Wait(within(20ms)), base::ErrDeadlineExceeded)) << "the session goes on";
}

TEST(Session, RoamRefusals) {
  struct Case {
    const char* name;
    bool mobike, closed;
    const char* want;
  };
  // The second case has MOBIKE negotiated, so its refusal can only come from the session being
  // closed.
  const Case cases[] = {
      {"MOBIKE not negotiated", false, false, "ikev2: MOBIKE was not negotiated with the server"},
      {"session closed", true, true, "ikev2: session closed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Running r(Running::quiet(), Script{.mobike = tc.mobike});
    ASSERT_TRUE(r.s);
    if (tc.closed) {
      std::thread closer([&] { (void)r.s->Close(); });
      if (auto bye = r.gw->recv()) r.gw->respond(r.gw->sa, *bye, payload::Builder{});
      closer.join();
    }
    EXPECT_EQ(r.s->Roam().message(), tc.want);
  }
  // The engine's interface: a session of another kind cannot move.
  struct other final : client::Session {
    base::Error Wait(const base::Context&) override { return {}; }
    base::Error Close() override { return {}; }
  } o;
  // The local type overrides just Wait and Close, so this call reaches the default Roam() of
  // client::Session.
  EXPECT_EQ(static_cast<client::Session&>(o).Roam().message(), "this session cannot move to another address");
}

}  // namespace
}  // namespace kestrune::ikev2
