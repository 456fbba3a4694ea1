#include "engine/internal/ikev2/aggfrag/aggfrag.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrune::aggfrag {
namespace {

// An IPv4 packet of n octets (n >= 20) whose body is fill.
Bytes v4(size_t n, uint8_t fill) {
  Bytes p(n, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  return p;
}

// An IPv6 packet of n octets (n >= 40).
Bytes v6(size_t n, uint8_t fill) {
  Bytes p(n, fill);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>((n - 40) >> 8);
  p[5] = static_cast<uint8_t>(n - 40);
  return p;
}

Bytes payload(uint16_t offset, std::initializer_list<ByteView> data) {
  Bytes out{0, 0, static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset)};
  for (ByteView p : data) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Bytes> packets(const Reassembler& r) {
  std::vector<Bytes> out;
  for (ByteView p : r.Packets()) out.emplace_back(p.begin(), p.end());
  return out;
}

ByteView sub(const Bytes& b, size_t from, size_t n) { return ByteView(b).subspan(from, n); }

TEST(Flags, NotifyOctet) {
  EXPECT_EQ(ParseFlags(Bytes{}).error().message(), "aggfrag: USE_AGGFRAG notify carries 0 octets, want 1");
  EXPECT_EQ(ParseFlags(Bytes{0, 0}).error().message(), "aggfrag: USE_AGGFRAG notify carries 2 octets, want 1");
  auto none = ParseFlags(Bytes{0});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->MustNotFragment());
  EXPECT_FALSE(none->Unsupported());
  EXPECT_TRUE(ParseFlags(Bytes{1})->MustNotFragment());
  EXPECT_FALSE(ParseFlags(Bytes{1})->Unsupported());
  EXPECT_TRUE(ParseFlags(Bytes{2})->Unsupported());
  EXPECT_EQ(Flags{1}.NotifyData(), Bytes{1});
}

// Two small packets over two payloads, octet by octet as on the wire.
TEST(Packer, WireExample) {
  const Bytes a = v4(20, 0xaa), b = v4(28, 0xbb);
  Packer pk;
  const ByteView both[] = {a, b};
  auto first = pk.Pack(both, 40);
  EXPECT_EQ(first.consumed, 2u);
  EXPECT_TRUE(pk.Pending());
  const Bytes wantFirst = {
      0x00, 0x00, 0x00, 0x00,                                            // sub-type, reserved, block offset 0
      0x45, 0x00, 0x00, 0x14, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,  // a: 20 octets
      0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,                    //
      0x45, 0x00, 0x00, 0x1c, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb,  // b: first 16 of 28
      0xbb, 0xbb, 0xbb, 0xbb,
  };
  EXPECT_EQ(Bytes(first.payload.begin(), first.payload.end()), wantFirst);

  auto second = pk.Pack({}, 20);
  EXPECT_EQ(second.consumed, 0u);
  EXPECT_FALSE(pk.Pending());
  const Bytes wantSecond = {
      0x00, 0x00, 0x00, 0x0c,                                                  // block offset 12
      0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb, 0xbb,  // b: last 12
      0x00, 0x00, 0x00, 0x00,                                                  // padding
  };
  EXPECT_EQ(Bytes(second.payload.begin(), second.payload.end()), wantSecond);

  Reassembler r;
  ASSERT_FALSE(r.Feed(wantFirst, 7));
  EXPECT_EQ(packets(r), std::vector<Bytes>{a});
  EXPECT_EQ(r.PartialLen(), 16u);
  ASSERT_FALSE(r.Feed(wantSecond, 8));
  EXPECT_EQ(packets(r), std::vector<Bytes>{b});
  EXPECT_EQ(r.PartialLen(), 0u);
}

TEST(Packer, SplitsTheFirstPacketThatDoesNotFit) {
  const Bytes p600 = v4(600, 1), p1000 = v6(1000, 2);
  Packer pk;
  const ByteView both[] = {p600, p1000};
  auto first = pk.Pack(both, 1400);
  EXPECT_EQ(first.consumed, 2u);
  ASSERT_EQ(first.payload.size(), 1400u);
  EXPECT_EQ(Bytes(first.payload.begin(), first.payload.end()), payload(0, {p600, sub(p1000, 0, 796)}));
  Bytes one(first.payload.begin(), first.payload.end());

  auto second = pk.Pack({}, 1400);
  Bytes two(second.payload.begin(), second.payload.end());
  EXPECT_EQ(two, payload(204, {sub(p1000, 796, 204), Bytes(1192, 0)}));
  EXPECT_FALSE(pk.Pending());

  Reassembler r;
  ASSERT_FALSE(r.Feed(one));
  EXPECT_EQ(packets(r), std::vector<Bytes>{p600});
  ASSERT_FALSE(r.Feed(two));
  EXPECT_EQ(packets(r), std::vector<Bytes>{p1000});

  Reassembler alone;  // the end of a packet whose beginning it never saw
  ASSERT_FALSE(alone.Feed(two));
  EXPECT_TRUE(alone.Packets().empty());
}

TEST(Packer, TooSmallPacksNothing) {
  const Bytes p = v4(40, 3);
  Packer pk;
  const ByteView one[] = {p};
  auto r = pk.Pack(one, 4);
  EXPECT_TRUE(r.payload.empty());
  EXPECT_EQ(r.consumed, 0u);
  EXPECT_FALSE(pk.Pending());
  // While a tail waits no new packet is taken, even when there would be room.
  const Bytes big = v4(100, 4);
  const ByteView bigs[] = {big};
  EXPECT_EQ(pk.Pack(bigs, 54).consumed, 1u);
  EXPECT_EQ(pk.Pack(one, 54).consumed, 0u);  // 50 of the tail's 50 octets
  EXPECT_FALSE(pk.Pending());
  EXPECT_EQ(pk.Pack(one, 54).consumed, 1u);
}

// A peer that asked for whole packets only: what does not fit waits for the next payload,
// what could never fit is dropped, and no payload continues another.
TEST(Packer, NoSplitKeepsPacketsWhole) {
  const Bytes p600 = v4(600, 1), p1000 = v6(1000, 2), p2000 = v4(2000, 3), p50 = v4(50, 4);
  Packer pk;
  pk.SetNoSplit(true);
  const ByteView all[] = {p600, p1000, p2000, p50};
  auto first = pk.Pack(all, 1400);
  EXPECT_EQ(first.consumed, 1u);
  EXPECT_EQ(first.dropped, 0u);
  EXPECT_FALSE(pk.Pending());
  EXPECT_EQ(Bytes(first.payload.begin(), first.payload.end()), payload(0, {p600, Bytes(796, 0)}));

  auto second = pk.Pack(std::span(all).subspan(1), 1400);
  EXPECT_EQ(second.consumed, 3u);
  EXPECT_EQ(second.dropped, 1u);
  EXPECT_FALSE(pk.Pending());
  EXPECT_EQ(Bytes(second.payload.begin(), second.payload.end()), payload(0, {p1000, p50, Bytes(346, 0)}));
}

// Whatever the sizes, packets packed into fixed payloads come out whole and in order.
TEST(Packer, RoundTripsThroughFixedPayloads) {
  std::vector<Bytes> sent;
  for (size_t i = 0; i < 200; i++) {
    size_t n = 20 + (i * 7919) % 3000;
    sent.push_back(i % 3 == 0 ? v6(n + 20, static_cast<uint8_t>(i)) : v4(n, static_cast<uint8_t>(i)));
  }
  std::vector<ByteView> queue(sent.begin(), sent.end());
  Packer pk;
  Reassembler r;
  std::vector<Bytes> got;
  uint32_t seq = 1;
  size_t next = 0;
  while (next < queue.size() || pk.Pending()) {
    auto p = pk.Pack(std::span(queue).subspan(next), 1400);
    next += p.consumed;
    ASSERT_FALSE(r.Feed(p.payload, seq++));
    for (ByteView q : r.Packets()) got.emplace_back(q.begin(), q.end());
  }
  EXPECT_EQ(got, sent);
}

struct FeedStep {
  Bytes payload;
  uint32_t seq;
  std::vector<Bytes> want;
  std::string err;  // empty: none
};

struct ReasmCase {
  const char* name;
  std::vector<FeedStep> steps;
};

TEST(Reassembler, Cases) {
  const Bytes a = v4(100, 0xa1), b = v4(300, 0xb2), c = v6(90, 0xc3), d = v4(60, 0xd4);
  const Bytes big = v6(3000, 0xe5);
  const ReasmCase cases[] = {
      {"whole packets and padding",
       {{payload(0, {a, c, Bytes(10, 0)}), 1, {a, c}, ""}}},
      {"all padding", {{payload(0, {Bytes(30, 0)}), 1, {}, ""}}},
      {"a packet over three payloads, the middle all continuation",
       {{payload(0, {a, sub(big, 0, 1000)}), 1, {a}, ""},
        {payload(1500, {sub(big, 1000, 1500)}), 2, {}, ""},
        {payload(500, {sub(big, 2500, 500), d}), 3, {big, d}, ""}}},
      {"the middle piece lost: the split packet goes, the rest comes",
       {{payload(0, {a, sub(big, 0, 1000)}), 1, {a}, ""},
        {payload(500, {sub(big, 2500, 500), d}), 3, {d}, ""}}},
      {"a lost end without sequence numbers: block offset 0 drops the beginning",
       {{payload(0, {sub(b, 0, 150)}), 0, {}, ""}, {payload(0, {d}), 0, {d}, ""}}},
      {"duplicate of the newest payload gives nothing and keeps the split packet",
       {{payload(0, {a, sub(b, 0, 150)}), 4, {a}, ""},
        {payload(0, {a, sub(b, 0, 150)}), 4, {}, ""},
        {payload(150, {sub(b, 150, 150), c}), 5, {b, c}, ""}}},
      {"reordered: the late payload's whole packets still arrive",
       {{payload(150, {sub(b, 150, 150), c}), 11, {c}, ""},
        {payload(0, {a, sub(b, 0, 150)}), 10, {a}, ""},
        {payload(0, {d}), 12, {d}, ""}}},
      {"a stale payload neither ends nor replaces the packet being built",
       {{payload(0, {sub(b, 0, 150)}), 20, {}, ""},
        {payload(0, {a, sub(c, 0, 10)}), 19, {a}, ""},
        {payload(150, {sub(b, 150, 150)}), 21, {b}, ""}}},
      {"a piece longer than its packet is not glued on",
       {{payload(0, {sub(a, 0, 60)}), 1, {}, ""}, {payload(50, {Bytes(50, 0xee), d}), 2, {d}, ""}}},
      {"a piece shorter than its packet that ends early is not glued on",
       {{payload(0, {sub(b, 0, 100)}), 1, {}, ""}, {payload(20, {sub(b, 100, 20), d}), 2, {d}, ""}}},
      {"a split header: the length is read once the header is complete",
       {{payload(0, {sub(c, 0, 30)}), 1, {}, ""},
        {payload(20, {sub(c, 30, 20)}), 2, {}, ""},
        {payload(40, {sub(c, 50, 40), a}), 3, {c, a}, ""}}},
      {"unknown block type after a packet", {{payload(0, {a, Bytes{0x55, 1, 2, 3}}), 1, {a}, "aggfrag: unknown data block type"}}},
      {"IPv4 total length below 20 ends the payload",
       {{payload(0, {a, Bytes{0x45, 0, 0, 4}, Bytes(30, 1)}), 1, {a}, ""}, {payload(10, {Bytes(10, 1)}), 2, {}, ""}}},
      {"short", {{Bytes{0, 0, 0}, 1, {}, "aggfrag: payload shorter than its header"}}},
      {"sub-type", {{Bytes{1, 0, 0, 0, 0x45}, 1, {}, "aggfrag: unsupported sub-type"}}},
      {"block offset past the end", {{payload(10, {Bytes(8, 0)}), 1, {}, "aggfrag: block offset past the end of the payload"}}},
  };
  for (const auto& tc : cases) {
    Reassembler r;
    for (size_t i = 0; i < tc.steps.size(); i++) {
      const FeedStep& st = tc.steps[i];
      base::Error e = r.Feed(st.payload, st.seq);
      EXPECT_EQ(e ? e.message() : "", st.err) << tc.name << " step " << i;
      EXPECT_EQ(packets(r), st.want) << tc.name << " step " << i;
    }
  }
}

// The largest inner packet there is, fed in small pieces: the storage never goes past it.
TEST(Reassembler, LargestPacketStaysBounded) {
  const Bytes huge = v6(kMaxInner, 0x77);
  Reassembler r;
  const size_t piece = 1396;
  ASSERT_FALSE(r.Feed(payload(0, {sub(huge, 0, piece)}), 1));
  uint32_t seq = 2;
  size_t at = piece;
  while (at < huge.size()) {
    size_t n = std::min(piece, huge.size() - at);
    Bytes p = payload(static_cast<uint16_t>(n), {sub(huge, at, n), Bytes(piece - n, 0)});
    ASSERT_FALSE(r.Feed(p, seq++));
    EXPECT_LE(r.PartialLen(), kMaxInner);
    at += n;
  }
  ASSERT_EQ(r.Packets().size(), 1u);
  EXPECT_TRUE(std::equal(huge.begin(), huge.end(), r.Packets()[0].begin(), r.Packets()[0].end()));
  EXPECT_EQ(r.PartialLen(), 0u);
}

}  // namespace
}  // namespace kestrune::aggfrag
