// MOBIKE moves of the initiator against the scripted gateway on loopback: the update
// leaves from a new socket and later exchanges stay there; a move that fails in any way
// keeps the old socket; moves that cannot start send nothing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/ikev2/ike/client_testing.h"

namespace kestrune::ike {
namespace {

using namespace std::chrono_literals;
using namespace scripted;

// An attached client whose reader follows the client's socket as the session's does:
// when its socket fails, it goes on with the client's socket of now.
struct Mover {
  explicit Mover(Script s = {.mobike = true}, std::chrono::milliseconds roamTimeout = 10s) : fake([&] {
    s.handOver = true;
    return s;
  }()) {
    ClientConfig cfg = fake.config();
    cfg.RetransmitBase = 20ms;
    cfg.RoamTimeout = roamTimeout;
    c = std::make_unique<Client>(cfg);
    auto r = c->Connect();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    gw = std::make_unique<Gateway>(fake);
    c->Attach();
    // Taken here: a reader that started late would share the socket of a move in progress.
    reader = std::thread([this, sock = c->DataConn()]() mutable {
      Bytes buf(65535);
      while (sock) {
        base::AddrPort from;
        auto n = sock->Read(buf, base::Context(), &from);
        if (!n) {
          base::UDPSocket* next = c->DataConn();
          if (next == sock) return;
          sock = next;
          continue;
        }
        if (*n > 4 && !buf[0] && !buf[1] && !buf[2] && !buf[3]) {
          c->Deliver(Bytes(buf.begin() + 4, buf.begin() + static_cast<ptrdiff_t>(*n)), from);
        }
      }
    });
  }
  ~Mover() {
    (void)c->Close();
    reader.join();
  }

  // The next IKE message at the gateway, opened, and where it came from.
  std::optional<Got> recv(base::AddrPort& from, std::chrono::milliseconds within = 10s) {
    Bytes buf(65535);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), within);
    for (;;) {
      auto n = fake.natt->Read(buf, ctx, &from);
      if (!n) return std::nullopt;
      if (*n < 5 || buf[0] || buf[1] || buf[2] || buf[3]) continue;
      Bytes m(buf.begin() + 4, buf.begin() + static_cast<ptrdiff_t>(*n));
      auto h = payload::ParseHeader(m);
      if (!h || std::find(gw->handshake.begin(), gw->handshake.end(), m) != gw->handshake.end()) continue;
      auto in = decryptAndParseInners(m, false, gw->sa.suite, gw->sa.keys);
      if (!in) continue;
      return Got{*h, std::move(*in), m};
    }
  }
  void sendTo(const base::AddrPort& to, const Bytes& m) {
    Bytes marked(4, 0);
    marked.insert(marked.end(), m.begin(), m.end());
    (void)fake.natt->Write(marked, to);
  }
  // Answers the gateway's liveness check; true when it left from `at`.
  bool livenessCheckFrom(const base::AddrPort& at) {
    auto dpd = std::async(std::launch::async, [&] {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 10s);
      return c->SendDPD(ctx);
    });
    base::AddrPort from;
    std::optional<Got> req;
    // Resends of an update may still be queued: the liveness check is the empty request.
    do req = recv(from);
    while (req && (req->h.IsResponse() || !req->in.Payloads.empty()));
    if (!req) return false;
    sendTo(from, Gateway::seal(gw->sa, ExchangeType::INFORMATIONAL, true, req->h.MessageID, payload::Builder{}));
    base::Error e = dpd.get();
    EXPECT_FALSE(e) << e.message();
    return from == at;
  }

  FakeResponder fake;
  std::unique_ptr<Client> c;
  std::unique_ptr<Gateway> gw;
  std::thread reader;
};

std::optional<Bytes> notifyData(const Got& g, NotifyType t) {
  auto n = payload::FindNotify(g.in.Payloads, t);
  if (!n) return std::nullopt;
  return n->Data;
}

TEST(Roam, UpdateLeavesFromTheNewSocketAndLaterExchangesStayThere) {
  Mover m;
  ASSERT_TRUE(m.c->MobikeEnabled());
  base::AddrPort old = m.c->DataConn()->LocalAddr();
  auto moved = std::async(std::launch::async, [&] { return m.c->Roam(); });

  base::AddrPort from;
  auto req = m.recv(from);
  ASSERT_TRUE(req.has_value());
  EXPECT_NE(from, old) << "the update must leave from the new socket";
  EXPECT_EQ(req->h.ExchangeType, ExchangeType::INFORMATIONAL);
  EXPECT_FALSE(req->h.IsResponse());
  EXPECT_EQ(req->h.MessageID, 2u);
  const GwSA& sa = m.gw->sa;
  EXPECT_TRUE(notifyData(*req, NotifyType::UPDATE_SA_ADDRESSES).has_value());
  EXPECT_EQ(notifyData(*req, NotifyType::NAT_DETECTION_SOURCE_IP),
            natDetectionHash(sa.spiI, sa.spiR, from.addr, from.port));
  base::AddrPort gwAddr = m.fake.natt->LocalAddr();
  EXPECT_EQ(notifyData(*req, NotifyType::NAT_DETECTION_DESTINATION_IP),
            natDetectionHash(sa.spiI, sa.spiR, gwAddr.addr, gwAddr.port));
  auto cookie2 = notifyData(*req, NotifyType::COOKIE2);
  ASSERT_TRUE(cookie2.has_value());
  EXPECT_EQ(cookie2->size(), 16u);

  payload::Builder b;
  b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, NotifyType::COOKIE2, {}, *cookie2));
  m.sendTo(from, Gateway::seal(sa, ExchangeType::INFORMATIONAL, true, req->h.MessageID, b));
  base::Error e = moved.get();
  ASSERT_FALSE(e) << e.message();
  EXPECT_EQ(m.c->DataConn()->LocalAddr(), from);
  EXPECT_EQ(m.c->nextMessageID(), 3u);

  // Our next request leaves from the new socket; a request of the gateway sent there is
  // answered (the reader followed).
  EXPECT_TRUE(m.livenessCheckFrom(from));
  m.sendTo(from, Gateway::seal(sa, ExchangeType::INFORMATIONAL, false, 0, payload::Builder{}));
  base::AddrPort answeredFrom;
  std::optional<Got> answer;
  do answer = m.recv(answeredFrom);
  while (answer && !answer->h.IsResponse());
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->h.IsResponse());
  EXPECT_EQ(answer->h.MessageID, 0u);
  EXPECT_EQ(answeredFrom, from);
}

TEST(Roam, AFailedMoveKeepsTheOldSocket) {
  struct Case {
    const char* name;
    std::function<void(payload::Builder&, const Bytes& cookie2)> answer;  // null: no answer
    const char* want;      // the error's text, or its start for a timeout
    uint32_t nextID;       // an authenticated answer uses up the message ID
  };
  const Case cases[] = {
      {"no COOKIE2", [](payload::Builder&, const Bytes&) {},
       "ike: roam return-routability failed (COOKIE2 not echoed)", 3},
      {"other octets",
       [](payload::Builder& b, const Bytes& c2) {
         Bytes other = c2;
         other[15] ^= 1;
         b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, NotifyType::COOKIE2, {}, other));
       },
       "ike: roam return-routability failed (COOKIE2 not echoed)", 3},
      {"error notify",
       [](payload::Builder& b, const Bytes& c2) {
         b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, NotifyType::INVALID_SYNTAX, {}, {}));
         b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, NotifyType::COOKIE2, {}, c2));
       },
       "ike: roam response: server reported INVALID_SYNTAX", 3},
      {"no answer", nullptr, "ike: roam response: ", 2},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Mover m({.mobike = true}, 1s);
    base::AddrPort old = m.c->DataConn()->LocalAddr();
    auto moved = std::async(std::launch::async, [&] { return m.c->Roam(); });
    base::AddrPort from;
    auto req = m.recv(from);
    ASSERT_TRUE(req.has_value());
    if (tc.answer) {
      payload::Builder b;
      tc.answer(b, *notifyData(*req, NotifyType::COOKIE2));
      m.sendTo(from, Gateway::seal(m.gw->sa, ExchangeType::INFORMATIONAL, true, req->h.MessageID, b));
    }
    base::Error e = moved.get();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind(tc.want, 0), 0u) << e.message();
    if (!tc.answer) {
      EXPECT_TRUE(errors::Is(e, base::ErrDeadlineExceeded)) << e.message();
    }
    EXPECT_EQ(m.c->DataConn()->LocalAddr(), old);
    EXPECT_EQ(m.c->nextMessageID(), tc.nextID);
    EXPECT_TRUE(m.livenessCheckFrom(old)) << "the old socket stays in use";
  }
}

TEST(Roam, MovesThatCannotStartSendNothing) {
  struct Case {
    const char* name;
    bool mobike, close;
    const char* want;
  };
  const Case cases[] = {
      {"MOBIKE not negotiated", false, false, "ike: MOBIKE was not negotiated"},
      {"closed client", true, true, "client closed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Mover m({.mobike = tc.mobike});
    EXPECT_EQ(m.c->MobikeEnabled(), tc.mobike);
    base::AddrPort old = m.c->DataConn()->LocalAddr();
    if (tc.close) (void)m.c->Close();
    base::Error e = m.c->Roam();
    EXPECT_EQ(e.message(), tc.want);
    if (!tc.close) {
      EXPECT_EQ(m.c->DataConn()->LocalAddr(), old);
    }
    base::AddrPort from;
    EXPECT_FALSE(m.recv(from, 200ms).has_value()) << "nothing may be sent";
  }
}

// The answering side (our responder uses the same code): an address update is taken only
// when MOBIKE was negotiated, COOKIE2 is echoed with or without one, NAT detection is answered.
TEST(Roam, PeerRequestsAreAnswered) {
  struct Case {
    const char* name;
    bool mobike, update;
    bool moved;  // peerMoved reported the request's source
  };
  const Case cases[] = {
      {"address update", true, true, true},
      {"COOKIE2 alone", true, false, false},
      {"update without MOBIKE", false, true, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Mover m({.mobike = tc.mobike});
    std::promise<base::AddrPort> movedTo;
    ControlEvents ev;
    ev.peerMoved = [&](const base::AddrPort& to) { movedTo.set_value(to); };
    m.c->SetEvents(ev);
    // (The client's socket is connected: only the gateway's own address gets through.)
    base::AddrPort client = m.c->DataConn()->LocalAddr(), src = m.fake.natt->LocalAddr();
    const GwSA& sa = m.gw->sa;
    Bytes cookie2(12, 0x5a);
    payload::Builder b;
    if (tc.update) b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, NotifyType::UPDATE_SA_ADDRESSES, {}, {}));
    b.Add(PayloadType::Notify, false,
          payload::MarshalNotify({}, NotifyType::NAT_DETECTION_SOURCE_IP, {},
                                 natDetectionHash(sa.spiI, sa.spiR, src.addr, src.port)));
    b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, NotifyType::COOKIE2, {}, cookie2));
    Bytes req = Gateway::seal(sa, ExchangeType::INFORMATIONAL, false, 0, b);
    Bytes marked(4, 0);
    marked.insert(marked.end(), req.begin(), req.end());
    (void)m.fake.natt->Write(marked, client);

    base::AddrPort from;
    std::optional<Got> answer;
    do answer = m.recv(from);
    while (answer && !answer->h.IsResponse());
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->h.MessageID, 0u);
    EXPECT_EQ(notifyData(*answer, NotifyType::COOKIE2), cookie2);
    EXPECT_EQ(notifyData(*answer, NotifyType::NAT_DETECTION_DESTINATION_IP),
              natDetectionHash(sa.spiI, sa.spiR, src.addr, src.port));
    EXPECT_EQ(notifyData(*answer, NotifyType::NAT_DETECTION_SOURCE_IP),
              natDetectionHash(sa.spiI, sa.spiR, client.addr, client.port));
    auto reported = movedTo.get_future();
    if (tc.moved) {
      ASSERT_EQ(reported.wait_for(0s), std::future_status::ready) << "reported before the answer went out";
      EXPECT_EQ(reported.get(), src);
    } else {
      EXPECT_EQ(reported.wait_for(0s), std::future_status::timeout);
    }
  }
}

}  // namespace
}  // namespace kestrune::ike
