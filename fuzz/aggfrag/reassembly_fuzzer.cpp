// The AGGFRAG reassembler fed hostile payloads, and the packer and reassembler checked
// against each other.
//
// Input, first octet even: records of [sequence step][length, 2 octets][payload]. The
// step 0xff feeds without a sequence number; any other moves the number by step % 5 - 1
// (repeats, gaps and steps back). Every packet that comes out must be a whole IPv4 or
// IPv6 packet by its own header, and the storage must stay bounded.
// First octet odd: records of [3 octets] giving a packet (family, length 20..4095) and a
// payload size (5..1500); the packets packed in that order must come out unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/internal/ikev2/aggfrag/aggfrag.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::aggfrag;

namespace {

void checkPacket(ByteView p) {
  FUZZ_CHECK(p.size() >= 20);
  FUZZ_CHECK(p.size() <= kMaxInner);
  if ((p[0] >> 4) == 4) {
    FUZZ_CHECK((static_cast<size_t>(p[2]) << 8 | p[3]) == p.size());
  } else {
    FUZZ_CHECK((p[0] >> 4) == 6);
    FUZZ_CHECK(p.size() >= 40);
    FUZZ_CHECK(40 + (static_cast<size_t>(p[4]) << 8 | p[5]) == p.size());
  }
}

void hostile(const uint8_t* data, size_t size) {
  Reassembler r;
  uint32_t seq = 1;
  for (size_t off = 0; off + 3 <= size;) {
    uint8_t step = data[off];
    size_t len = static_cast<size_t>(data[off + 1] << 8 | data[off + 2]) % 2048;
    off += 3;
    len = std::min(len, size - off);
    ByteView payload(data + off, len);
    off += len;
    uint32_t s = 0;
    if (step != 0xff) {
      seq = std::max<uint32_t>(1, seq + step % 5 - 1);
      s = seq;
    }
    (void)r.Feed(payload, s);
    FUZZ_CHECK(r.PartialLen() <= kMaxInner);
    for (ByteView p : r.Packets()) checkPacket(p);
  }
}

Bytes makePacket(size_t n, bool six, uint8_t fill) {
  Bytes p(n, fill);
  if (six) {
    p[0] = 0x60;
    p[4] = static_cast<uint8_t>((n - 40) >> 8);
    p[5] = static_cast<uint8_t>(n - 40);
  } else {
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(n >> 8);
    p[3] = static_cast<uint8_t>(n);
  }
  return p;
}

void roundTrip(const uint8_t* data, size_t size) {
  std::vector<Bytes> sent;
  std::vector<size_t> sizes;
  for (size_t off = 0; off + 3 <= size && sent.size() < 64; off += 3) {
    bool six = data[off] & 0x80;
    size_t n = static_cast<size_t>((data[off] & 0x0f) << 8 | data[off + 1]);
    n = std::max<size_t>(n, six ? 40 : 20);
    sent.push_back(makePacket(n, six, static_cast<uint8_t>(sent.size() + 1)));
    sizes.push_back(5 + data[off + 2] * 1495 / 255);
  }
  std::vector<ByteView> views(sent.begin(), sent.end());
  Packer pk;
  Reassembler r;
  std::vector<Bytes> got;
  size_t next = 0, i = 0;
  uint32_t seq = 1;
  while (next < views.size() || pk.Pending()) {
    auto p = pk.Pack(std::span(views).subspan(next), sizes[i++ % sizes.size()]);
    FUZZ_CHECK(!p.payload.empty());
    next += p.consumed;
    FUZZ_CHECK(!r.Feed(p.payload, seq++));
    for (ByteView q : r.Packets()) got.emplace_back(q.begin(), q.end());
  }
  FUZZ_CHECK(got == sent);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    roundTrip(data + 1, size - 1);
  } else {
    hostile(data + 1, size - 1);
  }
  return 0;
}
