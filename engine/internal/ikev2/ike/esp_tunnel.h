// The data-path object of one Child SA: an ESP SA bound to its inbound SPI, the inner
// prefixes it claims, and the peer's current UDP address.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "engine/dataplane/pump.h"
#include "engine/internal/ikev2/esp/esp.h"
#include "engine/internal/ikev2/ike/suites.h"

namespace kestrune::ike {

extern const base::Error ErrInnerLength;  // "ike: inner packet does not match its declared length"
// Wrapped with the value: "ike: ESP next header is not IPv4 or IPv6: %d"
extern const base::Error ErrNextHeader;

// The link MTU assumed for the path to the gateway: Ethernet's, which is what a home
// router's uplink and the client's own network offer.
inline constexpr int kOuterMTU = 1500;

// What a negotiated Child SA gives the data path.
struct ChildSA {
  uint32_t InboundSPI = 0;
  uint32_t OutboundSPI = 0;
  ESPSuite Suite;
  base::Secret EncKeyOut, IntegKeyOut, EncKeyIn, IntegKeyIn;
};

// Fails with "ike: child SA has no negotiated cipher" when the suite has no cipher.
base::Result<std::shared_ptr<esp::SA>> BuildESPSA(const ChildSA& c);

// The inner packet cut to its declared length, or nullopt.
std::optional<std::span<uint8_t>> TrimToIP(std::span<uint8_t> buf);

// Not final: the AGGFRAG tunnels (aggfrag_tunnel.h) are ESP tunnels with another payload.
class espTunnel : public dataplane::Tunnel,
                        public dataplane::PaddingTunnel,
                        public dataplane::AppendTunnel,
                        public dataplane::LanedTunnel,
                        public dataplane::SourceCheckedTunnel,
                        public dataplane::peerRoamer {
 public:
  espTunnel(std::shared_ptr<esp::SA> sa, uint32_t inSPI, std::vector<base::Prefix> routes,
            std::optional<dataplane::UDPAddr> peer, bool server);

  // IPv4 and IPv6 payloads are cut to their declared length; a dummy packet gives
  // dataplane::ErrDummyPacket; any other next header is refused with ErrNextHeader.
  base::Result<std::span<uint8_t>> Decapsulate(std::span<uint8_t> esp) override;
  base::Result<Bytes> Encapsulate(ByteView inner) override;
  base::Result<Bytes> EncapsulatePadded(ByteView inner, size_t paddedLen) override;
  base::Error AppendEncapsulated(Bytes& dst, ByteView inner, size_t paddedLen) override;
  bool SpreadSealing() override { return espSA->SealingCostly(); }
  base::Error PrepareLanes(size_t n) override { return espSA->PrepareLanes(n); }
  base::Error AppendUnsealed(Bytes& dst, ByteView inner, size_t paddedLen) override;
  base::Result<std::span<uint8_t>> WrapUnsealed(std::span<uint8_t> room, size_t at, size_t len,
                                                size_t paddedLen) override;
  base::Error SealAppended(std::span<uint8_t> esp, size_t lane) override { return espSA->SealAppended(esp, lane); }
  uint32_t InboundKey() const override { return inSPI; }
  std::optional<dataplane::UDPAddr> PeerAddr() const override;
  std::vector<base::Prefix> Routes() const override { return routes; }
  bool VerifyInboundSource() const override { return server; }
  // Ignores an absent address; replaces the peer only when it differs.
  void SetPeerAddr(const std::optional<dataplane::UDPAddr>& addr) override;

  esp::SA& SA() { return *espSA; }

  // The largest inner packet whose ESP-in-UDP datagram fits an outer path of outerMTU
  // octets over IPv4 (20-octet header) or IPv6 (40), with this SA's transform: the MTU
  // for the adapter and for the pump's too-big replies.
  virtual base::Result<int> InnerMTU(bool outerIPv6, int outerMTU = kOuterMTU);

 private:
  std::shared_ptr<esp::SA> espSA;
  uint32_t inSPI;
  std::vector<base::Prefix> routes;
  std::atomic<std::shared_ptr<const dataplane::UDPAddr>> peer;
  bool server;
};

// 4 for IPv4 and anything else, 41 for a packet whose first nibble is 6.
uint8_t nextHeaderFor(ByteView inner);

}  // namespace kestrune::ike
