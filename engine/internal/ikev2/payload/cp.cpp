// Configuration payload bodies (CP).
#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/wire.h"

namespace kestrune::payload {

namespace {
constexpr size_t kCPPrefixLen = 4;    // CFG Type, 3 reserved octets
constexpr size_t kCPAttrHeaderLen = 4;  // R bit + 15-bit type, 16-bit length
constexpr uint16_t kAttrTypeMask = 0x7fff;
}  // namespace

// Writes the type, three zero octets and then each attribute as type, length and value, in the
// order given. An empty value still gets its 4-octet header with length 0.
Bytes MarshalCP(CFGType type, std::span<const CFGAttr> attrs) {
  Bytes b;
  wire::put8(b, static_cast<uint8_t>(type));
  wire::put8(b, 0);
  wire::put16(b, 0);
  for (const CFGAttr& a : attrs) {
    // Keeps the reserved top bit clear: 0x8001 goes out as 0x0001.
    wire::put16(b, static_cast<uint16_t>(a.Type) & kAttrTypeMask);
    wire::put16(b, static_cast<uint16_t>(a.Value.size()));
    wire::append(b, a.Value);
  }
  return b;
}

base::Result<CPPayload> ParseCP(ByteView body) {
  if (body.size() < kCPPrefixLen) return base::Fail(wire::truncated("CP body", kCPPrefixLen, body.size()));
  CPPayload out;
  out.Type = static_cast<CFGType>(body[0]);
  size_t off = kCPPrefixLen;
  // Since off never passes the end, the subtraction cannot wrap. One to three octets left over
  // cannot hold an attribute header and are ignored.
  while (body.size() - off >= kCPAttrHeaderLen) {
    const uint8_t* p = body.data() + off;
    size_t vlen = wire::get16(p + 2);
    size_t left = body.size() - off - kCPAttrHeaderLen;
    if (vlen > left) {
      // Both counts include the attribute header: a length of 4 with 3 octets left reads as 8
      // needed, 7 left.
      return base::Fail(wire::truncated(fmt::format("CP attribute {}", wire::get16(p) & kAttrTypeMask), kCPAttrHeaderLen + vlen, kCPAttrHeaderLen + left));
    }
    out.Attrs.push_back(CFGAttr{static_cast<CFGAttrType>(wire::get16(p) & kAttrTypeMask),
                                wire::copy(body.subspan(off + kCPAttrHeaderLen, vlen))});
    off += kCPAttrHeaderLen + vlen;
  }
  return out;
}

// Returns a copy of the first match; nullopt means absent, while a present attribute may have an
// empty value.
std::optional<Bytes> CPPayload::AttrValue(CFGAttrType t) const {
  for (const CFGAttr& a : Attrs) {
    if (a.Type == t) return a.Value;
  }
  return std::nullopt;
}

}  // namespace kestrune::payload
