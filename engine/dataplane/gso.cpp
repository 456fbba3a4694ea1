/*
 * Cuts TCP and UDP super-packets into wire-sized packets, and joins consecutive TCP segments into
 * one. For cutting, Start checks the packet and notes its header lengths, segment size and first
 * identification or sequence number; each Next copies the headers from the caller's buffer with
 * one slice of payload and rewrites the fields that differ. For joining, Add takes the first
 * segment as the template that later ones must match, and Take writes the final lengths and the
 * virtio-net header and empties the coalescer.
 */
#include "engine/dataplane/gso.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/bytes.h"

namespace kestrune::dataplane {

namespace {

const base::Error ErrGSOHeader = base::Error::New("dataplane: offload header does not match its packet");
const base::Error ErrGSOType = base::Error::New("dataplane: unsupported segmentation offload type");

constexpr uint8_t kProtoTCP = 6, kProtoUDP = 17;
constexpr uint8_t kFIN = 0x01, kPSH = 0x08, kCWR = 0x80;

uint16_t getBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void putBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

}  // namespace

virtioNetHdr virtioNetHdr::Parse(const uint8_t* b) {
  virtioNetHdr h;
  h.flags = b[0];
  h.gsoType = b[1];
  std::memcpy(&h.hdrLen, b + 2, 2);
  std::memcpy(&h.gsoSize, b + 4, 2);
  std::memcpy(&h.csumStart, b + 6, 2);
  std::memcpy(&h.csumOffset, b + 8, 2);
  return h;
}

void virtioNetHdr::Put(uint8_t* b) const {
  b[0] = flags;
  b[1] = gsoType;
  std::memcpy(b + 2, &hdrLen, 2);
  std::memcpy(b + 4, &gsoSize, 2);
  std::memcpy(b + 6, &csumStart, 2);
  std::memcpy(b + 8, &csumOffset, 2);
}

// Each call treats data as starting on a 16-bit boundary, and an odd last octet as the high half
// of a word: {0x01} adds 0x0100. A sum carried over several calls therefore needs every piece but
// the last to have an even length.
uint64_t checksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  // Ones' complement sums do not care for byte order: sum native 32-bit words, fold, and
  // turn the 16-bit result into network order once.
  const uint8_t* d = data.data();
  size_t n = data.size();
  uint64_t acc = 0;
  auto add8 = [&acc](const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xffffffff) + (w >> 32);
  };
  for (; n >= 32; d += 32, n -= 32) {
    add8(d);
    add8(d + 8);
    add8(d + 16);
    add8(d + 24);
  }
  for (; n >= 8; d += 8, n -= 8) add8(d);
  for (; n >= 2; d += 2, n -= 2) {
    uint16_t w;
    std::memcpy(&w, d, 2);
    acc += w;
  }
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  uint16_t folded = static_cast<uint16_t>(acc);
  // On a little-endian host the octets 12 34 were summed as 0x3412; the swap makes that 0x1234.
  if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
  sum += folded;
  if (n) sum += static_cast<uint32_t>(d[0] << 8);
  return sum;
}

// A sum of 0x1fffe folds to 0xffff and gives 0. That is also the result over data whose own
// checksum field is right, which joinable uses to verify.
uint16_t checksumFinish(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

base::Error gsoSplitter::Start(const virtioNetHdr& h, std::span<uint8_t> pkt) {
  *this = gsoSplitter();
  // The ECN mark is a bit on top of the type: 0x81 is handled as TCPv4. It can be dropped because
  // Next treats CWR the same way with or without it.
  uint8_t type = h.gsoType & static_cast<uint8_t>(~virtioNetHdr::kGSOECN);
  if (type == virtioNetHdr::kGSONone) {
    if (h.flags & virtioNetHdr::kNeedsCsum) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      size_t start = h.csumStart, at = size_t{h.csumStart} + h.csumOffset;
      // at is never below start, so this one test bounds both. An odd offset would put the field
      // across two of the summed words.
      if (at + 2 > pkt.size() || h.csumOffset % 2 != 0) return ErrGSOHeader;
      uint16_t c = checksumFinish(checksumAdd(0, pkt.subspan(start)));
      putBE16(pkt.data() + at, c == 0 ? 0xffff : c);
    }
    pkt_ = pkt;
    // hdrs_ stays 0, which is how Next tells this packet from a super-packet without payload.
    whole_ = true;
    return {};
  }
  if (type != virtioNetHdr::kGSOTCPv4 && type != virtioNetHdr::kGSOTCPv6 && type != virtioNetHdr::kGSOUDPL4) {
    return ErrGSOType;
  }
  // A segment size of 0 would never move pos_, and Next would hand out bare headers for ever.
  if (pkt.empty() || h.gsoSize == 0) return ErrGSOHeader;
  const uint8_t* p = pkt.data();
  // UDP's type names no IP version: the packet's own does.
  udp_ = type == virtioNetHdr::kGSOUDPL4;
  bool v4 = udp_ ? (p[0] >> 4) == 4 : type == virtioNetHdr::kGSOTCPv4;
  uint8_t proto = udp_ ? kProtoUDP : kProtoTCP;
  if (v4) {
    if ((p[0] >> 4) != 4 || pkt.size() < 20) return ErrGSOHeader;
    // The header length counts 4-octet words, so 5 means 20. The mask 0x3fff below covers the
    // more-fragments bit and the fragment offset, but not don't-fragment.
    ipLen_ = size_t{4} * (p[0] & 0x0f);
    // A fragment cannot be segmented.
    if (ipLen_ < 20 || p[9] != proto || (getBE16(p + 6) & 0x3fff) != 0) return ErrGSOHeader;
    ipID_ = getBE16(p + 4);
  } else {
    // Extension headers are not followed: such a packet is refused, not guessed at.
    if ((p[0] >> 4) != 6 || pkt.size() < 40 || p[6] != proto) return ErrGSOHeader;
    ipLen_ = 40;
    v6_ = true;
  }
  size_t l4Len = 8;
  if (!udp_) {
    if (pkt.size() < ipLen_ + 20) return ErrGSOHeader;
    l4Len = size_t{4} * (p[ipLen_ + 12] >> 4);
    if (l4Len < 20) return ErrGSOHeader;
  }
  if (pkt.size() < ipLen_ + l4Len) return ErrGSOHeader;
  hdrs_ = ipLen_ + l4Len;
  mss_ = h.gsoSize;
  total_ = pkt.size() - hdrs_;
  if (!udp_) seq_ = base::getBE32(p + ipLen_ + 4);
  pkt_ = pkt;
  // A super-packet without payload is still one packet.
  if (total_ == 0) whole_ = true;
  return {};
}

size_t gsoSplitter::Next(std::span<uint8_t> dst) {
  if (whole_ && hdrs_ == 0) {
    whole_ = false;
    if (dst.size() < pkt_.size()) return 0;
    std::copy(pkt_.begin(), pkt_.end(), dst.begin());
    return pkt_.size();
  }
  if (!Pending()) return 0;
  whole_ = false;
  // With 4001 payload octets and a segment size of 1000, n is 1000 four times and then 1; without
  // payload it is 0.
  size_t n = std::min(mss_, total_ - pos_), len = hdrs_ + n;
  if (dst.size() < len) {
    // Gives up all that remains, so a loop on Next or Pending ends.
    pos_ = total_;
    return 0;
  }
  uint8_t* d = dst.data();
  std::copy_n(pkt_.data(), hdrs_, d);
  std::copy_n(pkt_.data() + hdrs_ + pos_, n, d + hdrs_);
  bool first = segment_ == 0, last = pos_ + n == total_;
  uint8_t* l4 = d + ipLen_;
  size_t l4Len = len - ipLen_;
  uint8_t proto = udp_ ? kProtoUDP : kProtoTCP;
  uint64_t pseudo;
  if (!v6_) {
    putBE16(d + 2, static_cast<uint16_t>(len));
    putBE16(d + 4, static_cast<uint16_t>(ipID_ + segment_));
    putBE16(d + 10, 0);
    putBE16(d + 10, checksumFinish(checksumAdd(0, std::span<const uint8_t>(d, ipLen_))));
    pseudo = checksumAdd(0, std::span<const uint8_t>(d + 12, 8)) + proto + l4Len;
  } else {
    putBE16(d + 4, static_cast<uint16_t>(len - 40));
    pseudo = checksumAdd(0, std::span<const uint8_t>(d + 8, 32)) + proto + l4Len;
  }
  size_t csumAt = 16;
  if (udp_) {
    putBE16(l4 + 4, static_cast<uint16_t>(l4Len));
    csumAt = 6;
  } else {
    // Wraps at 32 bits as TCP does: 0xfffffff0 plus 1000 is 0x3d8.
    base::putBE32(l4 + 4, seq_ + static_cast<uint32_t>(pos_));
    // FIN and PSH refer to the end of the data, so they stay on the last segment only; CWR reports
    // one window reduction and stays on the first.
    if (!last) l4[13] &= static_cast<uint8_t>(~(kFIN | kPSH));
    if (!first) l4[13] &= static_cast<uint8_t>(~kCWR);
  }
  putBE16(l4 + csumAt, 0);
  uint16_t c = checksumFinish(checksumAdd(pseudo, std::span<const uint8_t>(l4, l4Len)));
  // A UDP checksum of 0 would mean none.
  putBE16(l4 + csumAt, udp_ && c == 0 ? 0xffff : c);
  pos_ += n;
  segment_++;
  return len;
}

namespace {

constexpr size_t kMaxCoalesced = 65535;

struct tcpSegment {
  size_t ipLen = 0, hdrs = 0;
  bool v6 = false, psh = false;
  uint32_t seq = 0;
};

// A segment that may join: see groCoalescer.
bool joinable(std::span<const uint8_t> p, tcpSegment& s) {
  if (p.size() < 40) return false;
  if ((p[0] >> 4) == 4) {
    // 0x45 is IPv4 with a 20-octet header. The length must equal the size exactly, as padding
    // after the packet would end up in the middle of the joined payload.
    if (p[0] != 0x45 || p[9] != kProtoTCP || (getBE16(p.data() + 6) & 0x3fff) != 0 ||
        getBE16(p.data() + 2) != p.size() || checksumFinish(checksumAdd(0, p.first(20))) != 0) {
      return false;
    }
    s.ipLen = 20;
  } else if ((p[0] >> 4) == 6) {
    if (p.size() < 60 || p[6] != kProtoTCP || size_t{getBE16(p.data() + 4)} + 40 != p.size()) return false;
    s.ipLen = 40;
    s.v6 = true;
  } else {
    return false;
  }
  size_t tcpLen = size_t{4} * (p[s.ipLen + 12] >> 4);
  if (tcpLen < 20 || p.size() <= s.ipLen + tcpLen) return false;  // no payload: nothing to join
  uint8_t flags = p[s.ipLen + 13];
  if ((flags & static_cast<uint8_t>(~kPSH)) != 0x10) return false;  // ACK, and PSH at most
  s.hdrs = s.ipLen + tcpLen;
  s.psh = (flags & kPSH) != 0;
  s.seq = base::getBE32(p.data() + s.ipLen + 4);
  uint64_t pseudo = s.v6 ? checksumAdd(0, p.subspan(8, 32)) : checksumAdd(0, p.subspan(12, 8));
  pseudo += kProtoTCP + (p.size() - s.ipLen);
  // Checked here because Take has the checksum computed afresh: a damaged payload joined unchecked
  // would leave with a valid one.
  return checksumFinish(checksumAdd(pseudo, p.subspan(s.ipLen))) == 0;
}

bool sameBytes(const uint8_t* a, const uint8_t* b, size_t from, size_t to) {
  return std::equal(a + from, a + to, b + from);
}

}  // namespace

groCoalescer::groCoalescer() : buf_(kMaxCoalesced) {}

bool groCoalescer::Add(std::span<const uint8_t> pkt) {
  tcpSegment s;
  if (!joinable(pkt, s)) return false;
  size_t payload = pkt.size() - s.hdrs;
  if (segments_ == 0) {
    std::copy(pkt.begin(), pkt.end(), buf_.begin());
    len_ = pkt.size();
    ipLen_ = s.ipLen;
    hdrs_ = s.hdrs;
    mss_ = payload;
    nextSeq_ = s.seq + static_cast<uint32_t>(payload);
    segments_ = 1;
    closed_ = s.psh;
    return true;
  }
  if (closed_ || s.ipLen != ipLen_ || s.hdrs != hdrs_ || payload > mss_ || len_ + payload > kMaxCoalesced ||
      s.seq != nextSeq_) {
    return false;
  }
  const uint8_t* a = buf_.data();
  const uint8_t* b = pkt.data();
  // Everything but the lengths, the identification and the checksums is the same; of
  // TCP, everything but the sequence number, PSH and the checksum.
  bool same = ipLen_ == 20 ? sameBytes(a, b, 0, 2) && sameBytes(a, b, 6, 10) && sameBytes(a, b, 12, 20)
                           : sameBytes(a, b, 0, 4) && sameBytes(a, b, 6, 40);
  const uint8_t* ta = a + ipLen_;
  const uint8_t* tb = b + ipLen_;
  // Octet 13, the flags, is left out because joinable has already limited them to ACK and PSH.
  same = same && sameBytes(ta, tb, 0, 4) && sameBytes(ta, tb, 8, 13) && sameBytes(ta, tb, 14, 16) &&
         sameBytes(ta, tb, 18, hdrs_ - ipLen_);
  if (!same) return false;
  std::copy(pkt.begin() + static_cast<std::ptrdiff_t>(hdrs_), pkt.end(), buf_.begin() + static_cast<std::ptrdiff_t>(len_));
  len_ += payload;
  nextSeq_ += static_cast<uint32_t>(payload);
  segments_++;
  if (s.psh) buf_[ipLen_ + 13] |= kPSH;
  // After a first payload of 1000, one of 990 still joins but closes the packet: it will be cut
  // again at fixed steps, so only the last piece may be short.
  closed_ = s.psh || payload < mss_;
  return true;
}

// The span points into buf_ and holds until the next Add writes there. ipLen_, hdrs_ and mss_ are
// not reset, since the code below still needs them.
std::span<const uint8_t> groCoalescer::Take(virtioNetHdr& h) {
  h = virtioNetHdr();
  std::span<const uint8_t> out(buf_.data(), len_);
  bool joined = segments_ > 1;
  segments_ = 0;
  closed_ = false;
  len_ = 0;
  if (!joined) return out;
  uint8_t* d = buf_.data();
  uint64_t pseudo;
  if (ipLen_ == 20) {
    putBE16(d + 2, static_cast<uint16_t>(out.size()));
    putBE16(d + 10, 0);
    putBE16(d + 10, checksumFinish(checksumAdd(0, std::span<const uint8_t>(d, 20))));
    pseudo = checksumAdd(0, std::span<const uint8_t>(d + 12, 8));
  } else {
    putBE16(d + 4, static_cast<uint16_t>(out.size() - 40));
    pseudo = checksumAdd(0, std::span<const uint8_t>(d + 8, 32));
  }
  // The system finishes the checksum: the field holds the pseudo-header's sum.
  pseudo += kProtoTCP + (out.size() - ipLen_);
  // checksumFinish complements its result; the second complement undoes that and leaves the folded
  // sum.
  putBE16(d + ipLen_ + 16, static_cast<uint16_t>(~checksumFinish(pseudo)));
  h.flags = virtioNetHdr::kNeedsCsum;
  h.gsoType = ipLen_ == 20 ? virtioNetHdr::kGSOTCPv4 : virtioNetHdr::kGSOTCPv6;
  h.hdrLen = static_cast<uint16_t>(hdrs_);
  h.gsoSize = static_cast<uint16_t>(mss_);
  h.csumStart = static_cast<uint16_t>(ipLen_);
  h.csumOffset = 16;
  return out;
}

}  // namespace kestrune::dataplane
