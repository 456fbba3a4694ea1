// The IKE client's TCP transport (RFC 8229): one stream to the server instead of UDP.
#include "engine/internal/ikev2/ike/client.h"

namespace kestrune::ike {

base::Error Client::dialTCP() {
  auto s = TCPStream::Dial(cfg.ServerHost, cfg.NATTPort, kHandshakeTimeout);
  if (!s) return base::Errorf("dial server (tcp): {}", base::wrap(s.error()));
  std::lock_guard lk(mu);
  if (closed) {
    (*s)->Close();
    return base::Error::New("client closed");
  }
  tcp = std::move(*s);
  return {};
}

// A responder that answered IKE_SA_INIT with INVALID_KE_PAYLOAD or a COOKIE request keeps no
// state for us (RFC 7296 2.6), and may close the stream right after that answer (libreswan
// does): the new IKE_SA_INIT goes on a new stream. Over UDP nothing needs doing.
base::Error Client::newStreamForRetry() {
  if (!cfg.TCP) return {};
  std::unique_ptr<TCPStream> old;
  {
    std::lock_guard lk(mu);
    old = std::move(tcp);
  }
  if (old) old->Close();
  return dialTCP();
}

base::Result<Bytes> Client::readTCP(TCPStream& t, std::optional<base::Clock::time_point> deadline) {
  // A deadline inside a frame keeps what arrived; the next read completes the frame.
  t.SetReadDeadline(deadline);
  for (;;) {
    auto f = t.ReadFrame();
    if (!f) {
      t.SetReadDeadline(std::nullopt);
      return base::Fail(f.error());
    }
    if (f->ike) {
      t.SetReadDeadline(std::nullopt);  // this read's deadline only: the session's reader has none
      return Bytes(f->msg.begin(), f->msg.end());
    }
    // The gateway may send on the new Child SA before its IKE_AUTH answer has gone out;
    // the SA is not installed here yet, so the packet is lost as it would be over UDP.
    log.Debugf("ikev2 client: dropping a %d-octet ESP frame that came before the handshake ended", f->msg.size());
  }
}

TCPStream* Client::DataStream() {
  std::lock_guard lk(mu);
  return closed ? nullptr : tcp.get();
}

std::optional<base::AddrPort> Client::peerEnd() {
  std::lock_guard lk(mu);
  if (closed) return std::nullopt;
  if (tcp) return tcp->RemoteAddr();
  return conn ? conn->RemoteAddr() : std::nullopt;
}

}  // namespace kestrune::ike
