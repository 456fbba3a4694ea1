// Traffic selector bodies (TSi, TSr).
#include <array>

#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/wire.h"

namespace kestrune::payload {

namespace {

constexpr size_t kTSPrefixLen = 4;    // Number of TSs, 3 reserved octets
constexpr size_t kSelectorHeaderLen = 8;  // type, protocol, length, ports

size_t addrLen(TSType t) {
  switch (t) {
    case TSType::TS_IPV4_ADDR_RANGE: return 4;
    case TSType::TS_IPV6_ADDR_RANGE: return 16;
  }
  return 0;
}

// Writes a in the selector's width; an address that has no such form (an IPv6 address in
// an IPv4 selector, or none at all) is written as zeros rather than misread.
void putAddr(Bytes& b, const base::IPAddr& a, size_t width) {
  if (width == 4) {
    std::array<uint8_t, 4> v{};
    if (a.Is4() || a.Is4In6()) v = a.As4();
    wire::append(b, v);
  } else if (width == 16) {
    std::array<uint8_t, 16> v{};
    if (a.valid()) v = a.As16();
    wire::append(b, v);
  }
}

base::IPAddr readAddr(const uint8_t* p, size_t width) {
  if (width == 4) return base::IPAddr::From4({p[0], p[1], p[2], p[3]});
  if (width == 16) {
    std::array<uint8_t, 16> v;
    std::copy(p, p + 16, v.begin());
    return base::IPAddr::From16(v);
  }
  return {};
}

}  // namespace

Bytes MarshalTS(std::span<const TrafficSelector> selectors) {
  Bytes b;
  wire::put8(b, static_cast<uint8_t>(selectors.size()));
  wire::put8(b, 0);
  wire::put16(b, 0);
  for (const TrafficSelector& s : selectors) {
    size_t width = addrLen(s.Type);
    wire::put8(b, static_cast<uint8_t>(s.Type));
    wire::put8(b, s.IPProtocol);
    wire::put16(b, static_cast<uint16_t>(kSelectorHeaderLen + 2 * width));
    wire::put16(b, s.StartPort);
    wire::put16(b, s.EndPort);
    putAddr(b, s.StartAddr, width);
    putAddr(b, s.EndAddr, width);
  }
  return b;
}

base::Result<TSPayload> ParseTS(ByteView body) {
  if (body.size() < kTSPrefixLen) return base::Fail(wire::truncated("TS body", kTSPrefixLen, body.size()));
  size_t count = body[0];
  TSPayload out;
  size_t off = kTSPrefixLen;
  for (size_t i = 0; i < count; i++) {
    size_t left = body.size() - off;
    if (left < kSelectorHeaderLen) {
      return base::Fail(wire::truncated(fmt::format("traffic selector {} of {}", i + 1, count), kSelectorHeaderLen, left));
    }
    const uint8_t* p = body.data() + off;
    size_t selLen = wire::get16(p + 2);
    if (selLen < kSelectorHeaderLen || selLen > left) {
      return base::Fail(base::Errorf("payload: bad selector length {}", selLen));
    }
    // The type is not checked against the width; an odd octet after the addresses is
    // skipped with the selector.
    size_t width = (selLen - kSelectorHeaderLen) / 2;
    TrafficSelector s;
    s.Type = static_cast<TSType>(p[0]);
    s.IPProtocol = p[1];
    s.StartPort = wire::get16(p + 4);
    s.EndPort = wire::get16(p + 6);
    s.StartAddr = readAddr(p + kSelectorHeaderLen, width);
    s.EndAddr = readAddr(p + kSelectorHeaderLen + width, width);
    out.Selectors.push_back(s);
    off += selLen;
  }
  return out;
}

namespace {

// Addresses as numbers, IPv6 ones too.
__extension__ typedef unsigned __int128 u128;

}  // namespace

std::vector<base::Prefix> RangePrefixes(const TrafficSelector& ts) {
  std::vector<base::Prefix> out;
  if (ts.Type != TSType::TS_IPV4_ADDR_RANGE && ts.Type != TSType::TS_IPV6_ADDR_RANGE) return out;
  base::IPAddr lo = ts.StartAddr.Is4In6() ? ts.StartAddr.Unmap() : ts.StartAddr;
  base::IPAddr hi = ts.EndAddr.Is4In6() ? ts.EndAddr.Unmap() : ts.EndAddr;
  if (!lo.valid() || lo.BitLen() != hi.BitLen() || hi < lo) return out;
  const int bits = lo.BitLen();
  auto value = [](const base::IPAddr& a) {
    u128 v = 0;
    for (size_t i = 0; i < a.size(); i++) v = v << 8 | a.data()[i];
    return v;
  };
  auto addr = [bits](u128 v) {
    std::array<uint8_t, 16> b{};
    for (int i = 15; i >= 0; i--, v >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    if (bits == 32) return base::IPAddr::V4(b[12], b[13], b[14], b[15]);
    return base::IPAddr::From16(b);
  };
  // The n low bits set.
  auto ones = [](int n) {
    return n >= 128 ? ~static_cast<u128>(0) : (static_cast<u128>(1) << n) - 1;
  };
  u128 start = value(lo), end = value(hi);
  for (;;) {
    // The largest block that starts at start and does not pass end.
    int size = 0;
    while (size < bits && (start & ones(size + 1)) == 0 && start + ones(size + 1) <= end) size++;
    out.push_back(*base::Prefix::Make(addr(start), bits - size));
    if (size == bits) break;
    u128 last = start + ones(size);
    if (last >= end) break;
    start = last + 1;
  }
  return out;
}

}  // namespace kestrune::payload
