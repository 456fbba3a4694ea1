/*
 * Carries IP packets through an ESP security association built from a negotiated child SA.
 * Outbound calls derive the next-header value from the inner packet's version nibble and hand the
 * rest to the SA. Inbound packets are opened by the SA first, then cut to the length their own IP
 * header declares. The peer address is kept apart from this, as an immutable object swapped
 * atomically.
 */
#include "engine/internal/ikev2/ike/esp_tunnel.h"

namespace kestrune::ike {

const base::Error ErrInnerLength = base::Error::New("ike: inner packet does not match its declared length");
const base::Error ErrNextHeader = base::Error::New("ike: ESP next header is not IPv4 or IPv6");

base::Result<std::shared_ptr<esp::SA>> BuildESPSA(const ChildSA& c) {
  // An EncrID of zero counts as not negotiated, so no SA is built from it.
  if (c.Suite.EncrID == 0) return base::Fail(base::Error::New("ike: child SA has no negotiated cipher"));
  esp::Transform out{c.Suite.EncrID, c.Suite.EncrKeyLn, c.Suite.IntegID, c.EncKeyOut.Clone(), c.IntegKeyOut.Clone()};
  esp::Transform in{c.Suite.EncrID, c.Suite.EncrKeyLn, c.Suite.IntegID, c.EncKeyIn.Clone(), c.IntegKeyIn.Clone()};
  // Both transforms have the same type, so swapping them would still compile; outbound comes
  // first, as with the SPIs.
  return std::make_shared<esp::SA>(c.OutboundSPI, c.InboundSPI, std::move(out), std::move(in));
}

// Returns a view into b, not a copy, and drops trailing bytes beyond the IP length. With 96 bytes
// whose IPv4 length field is 0x0054, the first 84 are kept.
std::optional<std::span<uint8_t>> TrimToIP(std::span<uint8_t> b) {
  if (b.empty()) return std::nullopt;
  switch (b[0] >> 4) {
    case 4: {
      if (b.size() < 20) return std::nullopt;
      size_t total = static_cast<size_t>(b[2]) << 8 | b[3];
      if (total < 20 || total > b.size()) return std::nullopt;
      return b.first(total);
    }
    case 6: {
      if (b.size() < 40) return std::nullopt;
      // The IPv6 length field excludes the fixed 40-byte header, whereas the IPv4 total includes
      // its own.
      size_t total = 40 + (static_cast<size_t>(b[4]) << 8 | b[5]);
      if (total > b.size()) return std::nullopt;
      return b.first(total);
    }
    default:
      return std::nullopt;
  }
}

uint8_t nextHeaderFor(ByteView inner) {
  // Everything that is not version 6, empty input included, is labelled IPv4.
  return !inner.empty() && (inner[0] >> 4) == 6 ? esp::kNextIPv6 : esp::kNextIPv4;
}

espTunnel::espTunnel(std::shared_ptr<esp::SA> sa, uint32_t in, std::vector<base::Prefix> r,
                     std::optional<dataplane::UDPAddr> p, bool srv)
    : espSA(std::move(sa)), inSPI(in), routes(std::move(r)), server(srv) {
  if (p) peer.store(std::make_shared<const dataplane::UDPAddr>(*p));
}

base::Result<std::span<uint8_t>> espTunnel::Decapsulate(std::span<uint8_t> pkt) {
  auto d = espSA->Decapsulate(pkt);
  if (!d) return base::Fail(d.error());
  switch (d->nextHeader) {
    case esp::kNextIPv4:
    case esp::kNextIPv6: {
      auto t = TrimToIP(d->payload);
      if (!t) return base::Fail(ErrInnerLength);
      return *t;
    }
    case esp::kNextNone:
      return base::Fail(dataplane::ErrDummyPacket);
    default:
      // Nothing but IP may reach the adapter.
      return base::Fail(base::Errorf("{}: {}", base::wrap(ErrNextHeader), d->nextHeader));
  }
}

base::Result<int> espTunnel::InnerMTU(bool outerIPv6, int outerMTU) {
  constexpr int kUDP = 8;
  int espLen = outerMTU - (outerIPv6 ? 40 : 20) - kUDP;
  // Must precede the cast to size_t, where a negative value would become huge. An outer MTU of
  // 1500 leaves 1472 over IPv4 and 1452 over IPv6.
  if (espLen <= 0) return 0;
  auto n = espSA->MaxInnerLen(static_cast<size_t>(espLen));
  if (!n) return base::Fail(n.error());
  return static_cast<int>(*n);
}

base::Result<Bytes> espTunnel::Encapsulate(ByteView inner) { return espSA->Encapsulate(inner, nextHeaderFor(inner)); }

base::Result<Bytes> espTunnel::EncapsulatePadded(ByteView inner, size_t paddedLen) {
  return espSA->EncapsulatePadded(inner, nextHeaderFor(inner), paddedLen);
}

base::Error espTunnel::AppendEncapsulated(Bytes& dst, ByteView inner, size_t paddedLen) {
  return espSA->AppendEncapsulated(dst, inner, nextHeaderFor(inner), paddedLen);
}

base::Error espTunnel::AppendUnsealed(Bytes& dst, ByteView inner, size_t paddedLen) {
  return espSA->AppendUnsealed(dst, inner, nextHeaderFor(inner), paddedLen);
}

base::Result<std::span<uint8_t>> espTunnel::WrapUnsealed(std::span<uint8_t> room, size_t at, size_t len,
                                                         size_t paddedLen) {
  // Testing at first keeps the subtraction from wrapping, and avoiding at + len rules out
  // overflow. The view built below relies on both tests.
  if (at > room.size() || room.size() - at < len) return base::Fail(esp::ErrNoRoom);
  return espSA->WrapUnsealed(room, at, len, nextHeaderFor(ByteView(room.data() + at, len)), paddedLen);
}

std::optional<dataplane::UDPAddr> espTunnel::PeerAddr() const {
  auto p = peer.load(std::memory_order_acquire);
  if (!p) return std::nullopt;
  return *p;
}

void espTunnel::SetPeerAddr(const std::optional<dataplane::UDPAddr>& addr) {
  // An absent or invalid address is ignored, so a known peer cannot be cleared here.
  if (!addr || !addr->valid()) return;
  auto cur = peer.load(std::memory_order_acquire);
  // An unchanged address costs no allocation or store.
  if (cur && *cur == *addr) return;
  peer.store(std::make_shared<const dataplane::UDPAddr>(*addr), std::memory_order_release);
}

}  // namespace kestrune::ike
