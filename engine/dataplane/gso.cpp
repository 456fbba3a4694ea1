#include "engine/dataplane/gso.h"

#include <algorithm>
#include <cstring>

#include "base/bytes.h"

namespace kestrune::dataplane {

namespace {

const base::Error ErrGSOHeader = base::Error::New("dataplane: offload header does not match its packet");
const base::Error ErrGSOType = base::Error::New("dataplane: unsupported segmentation offload type");

constexpr uint8_t kProtoTCP = 6;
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

uint64_t checksumAdd(uint64_t sum, std::span<const uint8_t> data) {
  size_t i = 0, n = data.size();
  const uint8_t* d = data.data();
  for (; i + 1 < n; i += 2) sum += static_cast<uint32_t>(d[i] << 8 | d[i + 1]);
  if (i < n) sum += static_cast<uint32_t>(d[i] << 8);
  return sum;
}

uint16_t checksumFinish(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

base::Error gsoSplitter::Start(const virtioNetHdr& h, std::span<uint8_t> pkt) {
  *this = gsoSplitter();
  uint8_t type = h.gsoType & static_cast<uint8_t>(~virtioNetHdr::kGSOECN);
  if (type == virtioNetHdr::kGSONone) {
    if (h.flags & virtioNetHdr::kNeedsCsum) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      size_t start = h.csumStart, at = size_t{h.csumStart} + h.csumOffset;
      if (at + 2 > pkt.size() || h.csumOffset % 2 != 0) return ErrGSOHeader;
      uint16_t c = checksumFinish(checksumAdd(0, pkt.subspan(start)));
      putBE16(pkt.data() + at, c == 0 ? 0xffff : c);
    }
    pkt_ = pkt;
    whole_ = true;
    return {};
  }
  if (type != virtioNetHdr::kGSOTCPv4 && type != virtioNetHdr::kGSOTCPv6) return ErrGSOType;
  if (pkt.empty() || h.gsoSize == 0) return ErrGSOHeader;
  const uint8_t* p = pkt.data();
  if (type == virtioNetHdr::kGSOTCPv4) {
    if ((p[0] >> 4) != 4 || pkt.size() < 20) return ErrGSOHeader;
    ipLen_ = size_t{4} * (p[0] & 0x0f);
    // A fragment cannot be segmented.
    if (ipLen_ < 20 || p[9] != kProtoTCP || (getBE16(p + 6) & 0x3fff) != 0) return ErrGSOHeader;
    ipID_ = getBE16(p + 4);
  } else {
    // Extension headers are not followed: such a packet is refused, not guessed at.
    if ((p[0] >> 4) != 6 || pkt.size() < 40 || p[6] != kProtoTCP) return ErrGSOHeader;
    ipLen_ = 40;
    v6_ = true;
  }
  if (pkt.size() < ipLen_ + 20) return ErrGSOHeader;
  size_t tcpLen = size_t{4} * (p[ipLen_ + 12] >> 4);
  if (tcpLen < 20 || pkt.size() < ipLen_ + tcpLen) return ErrGSOHeader;
  hdrs_ = ipLen_ + tcpLen;
  mss_ = h.gsoSize;
  total_ = pkt.size() - hdrs_;
  seq_ = base::getBE32(p + ipLen_ + 4);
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
  size_t n = std::min(mss_, total_ - pos_), len = hdrs_ + n;
  if (dst.size() < len) {
    pos_ = total_;
    return 0;
  }
  uint8_t* d = dst.data();
  std::copy_n(pkt_.data(), hdrs_, d);
  std::copy_n(pkt_.data() + hdrs_ + pos_, n, d + hdrs_);
  bool first = segment_ == 0, last = pos_ + n == total_;
  uint8_t* tcp = d + ipLen_;
  size_t tcpLen = len - ipLen_;
  uint64_t pseudo;
  if (!v6_) {
    putBE16(d + 2, static_cast<uint16_t>(len));
    putBE16(d + 4, static_cast<uint16_t>(ipID_ + segment_));
    putBE16(d + 10, 0);
    putBE16(d + 10, checksumFinish(checksumAdd(0, std::span<const uint8_t>(d, ipLen_))));
    pseudo = checksumAdd(0, std::span<const uint8_t>(d + 12, 8)) + kProtoTCP + tcpLen;
  } else {
    putBE16(d + 4, static_cast<uint16_t>(len - 40));
    pseudo = checksumAdd(0, std::span<const uint8_t>(d + 8, 32)) + kProtoTCP + tcpLen;
  }
  base::putBE32(tcp + 4, seq_ + static_cast<uint32_t>(pos_));
  if (!last) tcp[13] &= static_cast<uint8_t>(~(kFIN | kPSH));
  if (!first) tcp[13] &= static_cast<uint8_t>(~kCWR);
  putBE16(tcp + 16, 0);
  putBE16(tcp + 16, checksumFinish(checksumAdd(pseudo, std::span<const uint8_t>(tcp, tcpLen))));
  pos_ += n;
  segment_++;
  return len;
}

}  // namespace kestrune::dataplane
