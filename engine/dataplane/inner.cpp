/*
 * Reads addresses out of raw IPv4 and IPv6 packets, decides whether a packet is too big for an
 * MTU, and builds the ICMP reply that tells its sender so. The version nibble and the minimum
 * header length, 20 or 40 octets, are checked before anything past the first octet is read; a
 * packet that fails gives nullopt, false or an empty span. FragNeeded writes into the caller's
 * buffer and fills in a checksum only once the octets it covers are in place and its own field is
 * still zero.
 */
#include "engine/dataplane/inner.h"

#include <algorithm>
#include <cstring>

namespace kestrune::dataplane {

namespace {

int version(std::span<const uint8_t> p) { return p.empty() ? 0 : p[0] >> 4; }

base::IPAddr at4(std::span<const uint8_t> p, size_t off) { return base::IPAddr::V4(p[off], p[off + 1], p[off + 2], p[off + 3]); }

base::IPAddr at16(std::span<const uint8_t> p, size_t off) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p.data() + off, 16);
  return base::IPAddr::From16(b);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Adds big-endian 16-bit words and leaves the carries unfolded, so sums can be chained. An odd
// last octet is the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
uint32_t partialSum(std::span<const uint8_t> d, uint32_t sum) {
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  if (i < d.size()) sum += static_cast<uint32_t>(d[i] << 8);
  return sum;
}

}  // namespace

uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t sum) {
  // 64 bits wide, so adding the caller's partial sum cannot wrap before the carries are folded.
  uint64_t s = partialSum(data, 0) + static_cast<uint64_t>(sum);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

std::optional<base::IPAddr> innerDest(std::span<const uint8_t> p) {
  if (version(p) == 4 && p.size() >= 20) return at4(p, 16);
  if (version(p) == 6 && p.size() >= 40) return at16(p, 24);
  return std::nullopt;
}

std::optional<base::IPAddr> InnerSource(std::span<const uint8_t> p) {
  if (version(p) == 4 && p.size() >= 20) return at4(p, 12);
  if (version(p) == 6 && p.size() >= 40) return at16(p, 8);
  return std::nullopt;
}

bool SourceWithin(std::span<const uint8_t> p, std::span<const base::Prefix> prefixes) {
  auto src = InnerSource(p);
  if (!src) return false;
  return std::any_of(prefixes.begin(), prefixes.end(), [&](const base::Prefix& x) { return x.Contains(*src); });
}

bool NeedsFragmentation(std::span<const uint8_t> p, int mtu) {
  if (mtu <= 0 || p.size() <= static_cast<size_t>(mtu)) return false;
  if (version(p) == 4 && p.size() >= 20) return (p[6] & 0x40) != 0;
  return version(p) == 6 && p.size() >= 40;
}

std::span<const uint8_t> FragNeeded(std::span<const uint8_t> p, int mtu, std::span<uint8_t> buf) {
  if (buf.size() < kFragNeededMax) return {};
  uint8_t* r = buf.data();
  if (version(p) == 4 && p.size() >= 20) {
    // The low nibble counts 32-bit words, so 5 means 20 octets. A length under 20 or past the
    // packet's end leaves no header to quote.
    size_t h = static_cast<size_t>(p[0] & 0x0F) * 4;
    if (h < 20 || h > p.size()) return {};
    size_t q = std::min(p.size(), h + 8);
    size_t total = 28 + q;
    std::memset(r, 0, 28);
    r[0] = 0x45;
    put16(r + 2, static_cast<uint16_t>(total));
    r[8] = 64;
    r[9] = 1;
    std::memcpy(r + 12, p.data() + 16, 4);  // back to the sender
    std::memcpy(r + 16, p.data() + 12, 4);
    put16(r + 10, InternetChecksum({r, 20}));
    uint8_t* icmp = r + 20;
    icmp[0] = 3;
    icmp[1] = 4;
    put16(icmp + 6, static_cast<uint16_t>(std::clamp(mtu, 0, 0xFFFF)));
    std::memcpy(icmp + 8, p.data(), q);
    put16(icmp + 2, InternetChecksum({icmp, 8 + q}));
    return {r, total};
  }
  if (version(p) == 6 && p.size() >= 40) {
    // 1232 is 1280 less the 40-octet IPv6 header and 8 of ICMPv6, which keeps the reply within
    // kFragNeededMax.
    size_t q = std::min<size_t>(p.size(), 1232);
    size_t total = 48 + q;
    std::memset(r, 0, 48);
    r[0] = 0x60;
    put16(r + 4, static_cast<uint16_t>(q + 8));
    r[6] = 58;
    r[7] = 64;
    std::memcpy(r + 8, p.data() + 24, 16);
    std::memcpy(r + 24, p.data() + 8, 16);
    uint8_t* icmp = r + 40;
    icmp[0] = 2;
    uint32_t m = static_cast<uint32_t>(std::max(mtu, 1280));
    icmp[4] = static_cast<uint8_t>(m >> 24);
    icmp[5] = static_cast<uint8_t>(m >> 16);
    icmp[6] = static_cast<uint8_t>(m >> 8);
    icmp[7] = static_cast<uint8_t>(m);
    std::memcpy(icmp + 8, p.data(), q);
    // Pseudo-header: addresses, upper-layer length, next header.
    uint32_t len = static_cast<uint32_t>(8 + q);
    // Sums the addresses from the reply itself, so both must be copied by now.
    uint32_t pseudo = partialSum({r + 8, 32}, 0) + (len >> 16) + (len & 0xFFFF) + 58;
    put16(icmp + 2, InternetChecksum({icmp, 8 + q}, pseudo));
    return {r, total};
  }
  return {};
}

}  // namespace kestrune::dataplane
