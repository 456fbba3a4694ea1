// Inner-packet facts the pump needs: addresses, the too-big decision and its ICMP replies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/netip.h"

namespace kestrune::dataplane {

std::optional<base::IPAddr> innerDest(std::span<const uint8_t> pkt);
std::optional<base::IPAddr> InnerSource(std::span<const uint8_t> pkt);
// True when the packet has a source address inside one of the prefixes.
bool SourceWithin(std::span<const uint8_t> pkt, std::span<const base::Prefix> prefixes);

// True for a packet longer than a positive MTU that may not be fragmented on the way:
// IPv4 with DF set, or any IPv6 packet. Oversized IPv4 without DF is sent as it is.
bool NeedsFragmentation(std::span<const uint8_t> pkt, int mtu);

// The largest reply FragNeeded writes.
inline constexpr size_t kFragNeededMax = 1280;

// Writes into buf (at least kFragNeededMax octets) the ICMP "fragmentation needed" (IPv4)
// or ICMPv6 "packet too big" (IPv6) reply to pkt, addressed back to its sender; returns the
// reply, or an empty span when pkt cannot be answered.
std::span<const uint8_t> FragNeeded(std::span<const uint8_t> pkt, int mtu, std::span<uint8_t> buf);

// RFC 1071 Internet checksum over data, starting from a partial sum.
uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t sum = 0);

}  // namespace kestrune::dataplane
