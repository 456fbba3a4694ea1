// The TCP frame reader fed an arbitrary stream in reads of varying size, checked against a
// plain model that parses the whole stream at once: the same frames in the same order,
// each classified the same way, and the same kind of end (a framing error, or the end of
// the stream inside a frame or at a frame boundary).
//
// Input: octet 0: bit 0 = the stream starts with the responder's prefix check; bits 1-7
// seed the read sizes (1 to 128 octets, changing every read). The rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/internal/ikev2/ike/tcp_stream.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune;
using namespace kestrune::ike;

namespace {

enum class End { Eof, Truncated, Length, Empty, ShortIKE, Prefix };

struct Frame {
  Bytes msg;
  bool ike;
};

End classify(const base::Error& e) {
  if (errors::Is(e, ErrTCPTruncated)) return End::Truncated;
  if (errors::Is(e, ErrTCPFrameLength)) return End::Length;
  if (errors::Is(e, ErrTCPEmptyFrame)) return End::Empty;
  if (errors::Is(e, ErrTCPShortIKE)) return End::ShortIKE;
  if (errors::Is(e, ErrTCPPrefix)) return End::Prefix;
  FUZZ_CHECK(errors::Is(e, base::ErrEOF));
  return End::Eof;
}

// The framing rules, written as plainly as possible.
End model(const uint8_t* p, size_t n, bool prefix, std::vector<Frame>& out) {
  size_t off = 0;
  if (prefix) {
    if (n < 6) return n == 0 ? End::Eof : End::Truncated;
    if (std::memcmp(p, "IKETCP", 6) != 0) return End::Prefix;
    off = 6;
  }
  for (;;) {
    size_t left = n - off;
    if (left == 0) return End::Eof;
    if (left < 2) return End::Truncated;
    size_t len = static_cast<size_t>(p[off]) << 8 | p[off + 1];
    if (len < 2) return End::Length;
    if (len == 2) return End::Empty;
    if (left < len) return End::Truncated;
    const uint8_t* c = p + off + 2;
    size_t cl = len - 2;
    bool marker = cl >= 4 && c[0] == 0 && c[1] == 0 && c[2] == 0 && c[3] == 0;
    if (marker && cl - 4 < payload::kHeaderLen) return End::ShortIKE;
    if (marker) {
      out.push_back({Bytes(c + 4, c + cl), true});
    } else {
      out.push_back({Bytes(c, c + cl), false});
    }
    off += len;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool prefix = data[0] & 1;
  uint32_t seed = data[0] >> 1;
  const uint8_t* stream = data + 1;
  const size_t n = size - 1;

  std::vector<Frame> want;
  const End wantEnd = model(stream, n, prefix, want);

  size_t pos = 0;
  tcpReader r(
      [&](std::span<uint8_t> buf) -> base::Result<size_t> {
        if (pos == n) return base::Fail(base::ErrEOF);
        seed = seed * 1103515245u + 12345u;
        size_t k = std::min({buf.size(), n - pos, static_cast<size_t>(1 + (seed >> 16) % 128)});
        std::memcpy(buf.data(), stream + pos, k);
        pos += k;
        return k;
      },
      64);  // a small buffer: compaction and growth are exercised
  std::vector<Frame> got;
  End gotEnd;
  if (base::Error e = prefix ? r.expectPrefix() : base::Error()) {
    gotEnd = classify(e);
  } else {
    for (;;) {
      auto content = r.Next();
      if (!content) {
        gotEnd = classify(content.error());
        break;
      }
      FUZZ_CHECK(content->size() >= 1 && content->size() <= kTCPMaxFrame - 2);
      auto f = classifyTCPFrame(*content);
      if (!f) {
        gotEnd = classify(f.error());
        break;
      }
      got.push_back({Bytes(f->msg.begin(), f->msg.end()), f->ike});
    }
  }
  FUZZ_CHECK(gotEnd == wantEnd);
  FUZZ_CHECK(got.size() == want.size());
  for (size_t i = 0; i < got.size(); i++) {
    FUZZ_CHECK(got[i].ike == want[i].ike);
    FUZZ_CHECK(got[i].msg == want[i].msg);
  }
  // The buffer never grows past what one frame needs.
  FUZZ_CHECK(r.capacity() <= 3 * (kTCPMaxFrame + 64));
  return 0;
}
