#include "engine/internal/ikev2/aggfrag/aggfrag.h"

#include <algorithm>

#include "base/printf.h"

namespace kestrune::aggfrag {

const base::Error ErrShort = base::Error::New("aggfrag: payload shorter than its header");
const base::Error ErrSubType = base::Error::New("aggfrag: unsupported sub-type");
const base::Error ErrBlockOffset = base::Error::New("aggfrag: block offset past the end of the payload");
const base::Error ErrUnknownBlock = base::Error::New("aggfrag: unknown data block type");

namespace {

constexpr size_t kNeedMore = 0;  // the header is not all there yet
constexpr size_t kBad = 1;       // an IPv4 total length below its header: never a packet

// The declared length of the packet b begins (first nibble 4 or 6), kNeedMore or kBad.
size_t declaredLen(ByteView b) {
  if ((b[0] >> 4) == 4) {
    if (b.size() < 20) return kNeedMore;
    size_t total = static_cast<size_t>(b[2]) << 8 | b[3];
    return total < 20 ? kBad : total;
  }
  if (b.size() < 40) return kNeedMore;
  return 40 + (static_cast<size_t>(b[4]) << 8 | b[5]);
}

size_t headerLen(uint8_t first) { return (first >> 4) == 4 ? 20 : 40; }

}  // namespace

base::Result<Flags> ParseFlags(ByteView data) {
  if (data.size() != 1) {
    return base::Fail(base::Error::New(
        base::Sprintf("aggfrag: USE_AGGFRAG notify carries %d octets, want 1", static_cast<int>(data.size()))));
  }
  return Flags{data[0]};
}

Packer::Packed Packer::Pack(std::span<const ByteView> packets, size_t size) {
  if (size < kHeaderLen + 1) return {};
  buf.resize(size);
  uint8_t* d = buf.data();
  size_t pos = kHeaderLen, room = size - kHeaderLen, offset = 0;
  if (pendingLen > 0) {
    // The block offset field has 16 bits; a longer piece would need a payload beyond
    // what a UDP datagram can carry anyway.
    size_t n = std::min({room, pendingLen, size_t{0xFFFF}});
    std::copy_n(pendingBuf.data() + pendingOff, n, d + pos);
    pos += n;
    room -= n;
    pendingOff += n;
    pendingLen -= n;
    offset = n;
  }
  size_t consumed = 0, dropped = 0;
  if (pendingLen == 0) {
    for (ByteView p : packets) {
      if (room == 0) break;
      if (p.size() <= room) {
        consumed++;
        std::copy(p.begin(), p.end(), d + pos);
        pos += p.size();
        room -= p.size();
        continue;
      }
      if (noSplit) {
        if (p.size() <= size - kHeaderLen) break;  // whole in the next payload
        consumed++;
        dropped++;
        continue;
      }
      consumed++;
      std::copy_n(p.begin(), room, d + pos);
      pendingBuf.assign(p.begin() + static_cast<std::ptrdiff_t>(room), p.end());
      pendingOff = 0;
      pendingLen = pendingBuf.size();
      pos += room;
      room = 0;
    }
  }
  std::fill_n(d + pos, room, uint8_t{0});
  d[0] = 0;  // sub-type
  d[1] = 0;
  d[2] = static_cast<uint8_t>(offset >> 8);
  d[3] = static_cast<uint8_t>(offset);
  return {ByteView(d, size), consumed, dropped};
}

Reassembler::Reassembler() { out.reserve(64); }

void Reassembler::startPartial(ByteView b) { partial.assign(b.begin(), b.end()); }

bool Reassembler::continuePartial(ByteView cont) {
  size_t used = 0;
  auto take = [&](size_t n) {
    partial.insert(partial.end(), cont.begin() + static_cast<std::ptrdiff_t>(used),
                   cont.begin() + static_cast<std::ptrdiff_t>(used + n));
    used += n;
  };
  size_t hdr = headerLen(partial[0]);
  if (partial.size() < hdr) {
    take(std::min(cont.size(), hdr - partial.size()));
    if (partial.size() < hdr) return false;
  }
  size_t want = declaredLen(partial);
  if (want == kBad) {
    partial.clear();
    return false;
  }
  // Never more than the packet declares: the storage stays below kMaxInner.
  take(std::min(cont.size() - used, want - partial.size()));
  if (partial.size() < want) return false;
  if (used != cont.size()) {
    // The sender's piece is longer than the packet it should finish: not ours.
    partial.clear();
    return false;
  }
  return true;
}

base::Error Reassembler::Feed(ByteView p, uint32_t seq) {
  out.clear();
  if (p.size() < kHeaderLen) return ErrShort;
  if (p[0] != 0) return ErrSubType;
  size_t k = static_cast<size_t>(p[2]) << 8 | p[3];
  ByteView data = p.subspan(kHeaderLen);
  if (k > data.size()) return ErrBlockOffset;

  bool stale = false;  // older than the newest payload: whole packets only
  if (seq != 0 && lastSeq != 0) {
    if (seq == lastSeq) return {};
    if (seq < lastSeq) {
      stale = true;
    } else if (seq != lastSeq + 1) {
      partial.clear();  // a payload in between is missing: it may have held the middle
    }
  }
  if (!stale && seq != 0) lastSeq = seq;

  size_t pos = 0;
  if (k == 0) {
    if (!stale) partial.clear();  // its end was lost
  } else if (stale || partial.empty()) {
    pos = k;  // the end of a packet whose beginning is not here
  } else {
    if (continuePartial(data.first(k))) {
      finished.swap(partial);
      partial.clear();
      out.push_back(finished);
    } else if (!partial.empty()) {
      if (k == data.size()) return {};  // the packet goes on in the next payload
      partial.clear();  // the sender says it ended here, its header says otherwise
    }
    pos = k;
  }

  while (pos < data.size()) {
    uint8_t first = data[pos];
    if (first < 0x10) break;  // padding
    if ((first >> 4) != 4 && (first >> 4) != 6) return ErrUnknownBlock;
    ByteView rest = data.subspan(pos);
    size_t n = declaredLen(rest);
    if (n == kBad) break;  // no boundary to find the next packet by
    if (n == kNeedMore || n > rest.size()) {
      if (!stale) startPartial(rest);
      break;
    }
    out.push_back(rest.first(n));
    pos += n;
  }
  return {};
}

}  // namespace kestrune::aggfrag
