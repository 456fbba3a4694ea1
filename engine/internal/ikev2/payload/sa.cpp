// SA payload bodies: proposals, each holding transforms, each holding attributes.
#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/wire.h"

namespace kestrune::payload {

namespace {

// Writes and reads the nested SA body: proposals hold transforms, and transforms hold attributes.
// Lengths are nested too, so the writer computes a proposal's total before emitting its header,
// and the reader confines each level to the octets its parent announced. Reading walks by offset,
// and the first bad length or short structure fails the whole body instead of returning the
// proposals read so far. The last/more octets are written but not consulted on reading, where the
// body's end and the transform count decide when to stop.
constexpr uint8_t kLastSubstruc = 0;
constexpr uint8_t kMoreProposals = 2;
constexpr uint8_t kMoreTransforms = 3;
constexpr size_t kProposalHeaderLen = 8;
constexpr size_t kTransformHeaderLen = 8;
constexpr size_t kAttrHeaderLen = 4;
constexpr uint16_t kAttrFormatTV = 0x8000;
constexpr uint16_t kAttrKeyLength = 14;

// Reads the attributes of one transform; only Key Length (TV) is kept.
base::Error parseAttrs(ByteView attrs, Transform& t) {
  // Each pass moves off forward by at least 4 octets, so the walk ends even when a TLV announces
  // length 0.
  size_t off = 0;
  while (off < attrs.size()) {
    size_t left = attrs.size() - off;
    if (left < kAttrHeaderLen) return wire::truncated("transform attribute", kAttrHeaderLen, left);
    const uint8_t* p = attrs.data() + off;
    uint16_t typ = wire::get16(p);
    uint16_t val = wire::get16(p + 2);
    if (typ & kAttrFormatTV) {
      // The mask removes the format bit: 0x800e becomes 14, Key Length. If the attribute is
      // repeated, the last value stays.
      if ((typ & 0x7fff) == kAttrKeyLength) t.KeyLen = val;
      off += kAttrHeaderLen;
    } else {
      // TLV: skipped unread by its length. A value that overruns the transform just ends
      // the walk; nothing of it is read.
      off += kAttrHeaderLen + val;
    }
  }
  return {};
}

}  // namespace

Bytes MarshalSA(std::span<const Proposal> proposals) {
  Bytes b;
  for (size_t i = 0; i < proposals.size(); i++) {
    const Proposal& pr = proposals[i];
    size_t length = kProposalHeaderLen + pr.SPI.size();
    // The sum must match what the loop below writes: 8 octets for a transform, 12 with a key
    // length. A proposal without SPI holding one of each gives 8 + 12 + 8 = 28.
    for (const Transform& t : pr.Transforms) length += kTransformHeaderLen + (t.KeyLen ? kAttrHeaderLen : 0);
    wire::put8(b, i + 1 == proposals.size() ? kLastSubstruc : kMoreProposals);
    wire::put8(b, 0);
    wire::put16(b, static_cast<uint16_t>(length));
    wire::put8(b, pr.Num);
    wire::put8(b, static_cast<uint8_t>(pr.Protocol));
    wire::put8(b, static_cast<uint8_t>(pr.SPI.size()));
    wire::put8(b, static_cast<uint8_t>(pr.Transforms.size()));
    wire::append(b, pr.SPI);
    for (size_t j = 0; j < pr.Transforms.size(); j++) {
      const Transform& t = pr.Transforms[j];
      wire::put8(b, j + 1 == pr.Transforms.size() ? kLastSubstruc : kMoreTransforms);
      wire::put8(b, 0);
      wire::put16(b, static_cast<uint16_t>(kTransformHeaderLen + (t.KeyLen ? kAttrHeaderLen : 0)));
      wire::put8(b, static_cast<uint8_t>(t.Type));
      wire::put8(b, 0);
      wire::put16(b, t.ID);
      // KeyLen 0 means absent, so no attribute is written and the parser's default of 0 restores
      // it.
      if (t.KeyLen) {
        wire::put16(b, kAttrFormatTV | kAttrKeyLength);
        wire::put16(b, t.KeyLen);
      }
    }
  }
  return b;
}

base::Result<std::vector<Proposal>> ParseSA(ByteView body) {
  std::vector<Proposal> out;
  size_t off = 0;
  // An empty body skips the loop and yields an empty list, not an error.
  while (off < body.size()) {
    size_t left = body.size() - off;
    if (left < kProposalHeaderLen) return base::Fail(wire::truncated("SA proposal header", kProposalHeaderLen, left));
    const uint8_t* p = body.data() + off;
    size_t propLen = wire::get16(p + 2);
    // The lower bound keeps the walk advancing, since a length of 0 would leave off where it is;
    // the upper bound keeps the proposal inside the body.
    if (propLen < kProposalHeaderLen || propLen > left) {
      return base::Fail(base::Errorf("payload: bad proposal length {}", propLen));
    }
    size_t spiSize = p[6];
    // Subtracting is sound because propLen is at least 8 here. This check also keeps toff at or
    // below end, so end - toff below cannot wrap.
    if (spiSize > propLen - kProposalHeaderLen) {
      return base::Fail(wire::truncated("SA proposal SPI", kProposalHeaderLen + spiSize, propLen));
    }
    Proposal pr;
    pr.Num = p[4];
    pr.Protocol = static_cast<ProtocolID>(p[5]);
    pr.SPI = wire::copy(body.subspan(off + kProposalHeaderLen, spiSize));
    size_t numTransforms = p[7];

    // Transforms run from after the SPI to the end of this proposal.
    const size_t end = off + propLen;
    size_t toff = off + kProposalHeaderLen + spiSize;
    for (size_t i = 0; i < numTransforms; i++) {
      size_t tleft = end - toff;
      if (tleft < kTransformHeaderLen) {
        return base::Fail(wire::truncated(fmt::format("SA transform {} of {}", i + 1, numTransforms), kTransformHeaderLen, tleft));
      }
      const uint8_t* tp = body.data() + toff;
      size_t tlen = wire::get16(tp + 2);
      // Measured against the proposal's end, not the body's, so a transform cannot run into the
      // next proposal.
      if (tlen < kTransformHeaderLen || tlen > tleft) {
        return base::Fail(base::Errorf("payload: bad transform length {}", tlen));
      }
      Transform t;
      t.Type = static_cast<TransformType>(tp[4]);
      t.ID = wire::get16(tp + 6);
      // Only this transform's octets after its 8-octet header are passed, so a length of 12 leaves
      // room for one 4-octet attribute.
      if (base::Error err = parseAttrs(body.subspan(toff + kTransformHeaderLen, tlen - kTransformHeaderLen), t)) {
        return base::Fail(err);
      }
      pr.Transforms.push_back(t);
      toff += tlen;
    }
    out.push_back(std::move(pr));
    // Jumps to the announced end rather than to toff, which skips octets left after the counted
    // transforms.
    off = end;
  }
  return out;
}

}  // namespace kestrune::payload
