// MOBIKE (RFC 4555) on the initiator: the IKE SA moves to a socket of the current network.
//
// Roam: 1. exchMu for the whole move  2. a new socket connected to the gateway's current
// address; the system picks the local address and port  3. it becomes the client's socket
// 4. INFORMATIONAL: UPDATE_SA_ADDRESSES, NAT detection of the new addresses, COOKIE2
// 5. the answer must echo COOKIE2 (return routability)  6. success: the old socket is
// closed; failure: the old one is back and the new one closed.
//
// During the exchange a small reader of its own feeds the new socket into the inbox, as
// the session's reader does for the old one: the answer is matched like any other, a
// gateway request arriving there is answered, and no two readers share a socket. ESP that
// arrives there before the move ends is dropped. Replaced sockets are closed but kept
// until the client goes: the session may still be inside a read or write on one.
#include <thread>

#include "base/printf.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/ike/client.h"

namespace kestrune::ike {

using payload::ExchangeType;
using payload::NotifyType;
using payload::PayloadType;

namespace {

Bytes statusNotify(NotifyType t, ByteView data = {}) {
  return payload::MarshalNotify(payload::ProtocolID{0}, t, {}, data);
}

}  // namespace

bool Client::MobikeEnabled() const {
  std::lock_guard lk(mu);
  return mobike && !transport;
}

base::Error Client::Roam() {
  std::lock_guard ex(exchMu);
  base::AddrPort remote;
  {
    std::lock_guard lk(mu);
    if (closed) return base::Error::New("client closed");
    if (tcp) {
      return base::Error::New(
          "ike: MOBIKE does not apply over TCP: the connection is the address binding, so a move needs a reconnect");
    }
    if (!mobike || transport) return base::Error::New("ike: MOBIKE was not negotiated");
    if (!attached.load()) return ErrNotAttached;
    if (!conn || !conn->RemoteAddr()) return base::ErrNetClosed;
    remote = *conn->RemoteAddr();
  }
  auto dialed = base::UDPSocket::Dial(remote);
  if (!dialed) return base::Errorf("ike: roam dial: {}", base::wrap(dialed.error()));
  base::UDPSocket* fresh = dialed->get();
  std::unique_ptr<base::UDPSocket> old;
  {
    std::lock_guard lk(mu);
    if (closed) {
      fresh->Close();
      return base::Error::New("client closed");
    }
    old = std::move(conn);
    conn = std::move(*dialed);
  }

  // Named copies, not a structured binding: clang 14 (the fuzz build) cannot capture one.
  auto cancellable = base::WithCancel(base::Context());
  base::Context stopCtx = cancellable.first;
  base::CancelFunc stop = cancellable.second;
  std::thread feeder([this, fresh, stopCtx] {
    Bytes buf(65535);
    for (;;) {
      auto n = fresh->Read(buf, stopCtx);
      if (!n) return;
      if (*n > 4 && !buf[0] && !buf[1] && !buf[2] && !buf[3]) {
        Deliver(Bytes(buf.begin() + 4, buf.begin() + static_cast<ptrdiff_t>(*n)));
      }
    }
  });
  base::Error e = sendUpdateSAAddresses(remote);
  stop();
  feeder.join();

  std::lock_guard lk(mu);
  if (e) {
    std::unique_ptr<base::UDPSocket> failed = std::move(conn);
    failed->Close();
    conn = std::move(old);
    if (closed) conn->Close();
    retiredConns.push_back(std::move(failed));
    log.Printf("ikev2 client: move to another address failed, staying on %s: %v", conn->LocalAddr().String(), e);
    return e;
  }
  old->Close();
  retiredConns.push_back(std::move(old));
  return {};
}

base::Error Client::sendUpdateSAAddresses(const base::AddrPort& remote) {
  Bytes cookie2(16);
  cryptoutil::randomBytes(cookie2);
  base::UDPSocket* s = DataConn();
  if (!s) return base::Error::New("client closed");
  base::AddrPort local = s->LocalAddr();
  ikeSA sa = [&] {
    std::lock_guard lk(mu);
    return cur;
  }();
  payload::Builder b;
  b.Add(PayloadType::Notify, false, statusNotify(NotifyType::UPDATE_SA_ADDRESSES));
  b.Add(PayloadType::Notify, false,
        statusNotify(NotifyType::NAT_DETECTION_SOURCE_IP, natDetectionHash(sa.spiI, sa.spiR, local.addr, local.port)));
  b.Add(PayloadType::Notify, false,
        statusNotify(NotifyType::NAT_DETECTION_DESTINATION_IP, natDetectionHash(sa.spiI, sa.spiR, remote.addr, remote.port)));
  b.Add(PayloadType::Notify, false, statusNotify(NotifyType::COOKIE2, cookie2));
  auto req = sealRequest(sa, ExchangeType::INFORMATIONAL, b.FirstType(), b.Bytes());
  if (!req) return req.error();
  if (base::Error e = postRequest(*req)) return base::Errorf("ike: roam send: {}", base::wrap(e));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), cfg.RoamTimeout);
  bool answered = false;
  auto ans = awaitAnswer(ctx, *req, answered);
  // An authenticated answer used up the message ID at the gateway, whatever it says.
  if (answered) advance(*req);
  if (!ans) return base::Errorf("ike: roam response: {}", base::wrap(ans.error()));
  auto echoed = payload::FindNotify(ans->Payloads, NotifyType::COOKIE2);
  if (!echoed || echoed->Data != cookie2) {
    return base::Error::New("ike: roam return-routability failed (COOKIE2 not echoed)");
  }
  log.Debugf("ikev2 client: gateway took the new address %s", local.String());
  return {};
}

}  // namespace kestrune::ike
