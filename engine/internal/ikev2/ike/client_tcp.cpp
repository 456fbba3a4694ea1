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

TCPStream* Client::DataStream() {
  std::lock_guard lk(mu);
  return closed ? nullptr : tcp.get();
}

base::AddrPort Client::localAddr() {
  std::lock_guard lk(mu);
  if (closed) return {};
  if (tcp) return tcp->LocalAddr();
  return conn ? conn->LocalAddr() : base::AddrPort{};
}

}  // namespace kestrune::ike
