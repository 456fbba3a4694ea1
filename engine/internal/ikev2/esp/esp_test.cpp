#include "engine/internal/ikev2/esp/esp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>

namespace kestrune::esp {
namespace {

struct Suite {
  const char* name;
  uint16_t encr, bits, integ;
  size_t encLen, integLen;
};

const Suite kSuites[] = {
    {"aes256gcm16", 20, 256, 0, 36, 0},          {"aes128gcm16", 20, 128, 0, 20, 0},
    {"chacha20poly1305", 28, 0, 0, 36, 0},       {"aes256-sha256", 12, 256, 12, 32, 32},
    {"aes128-sha1", 12, 128, 2, 16, 20},         {"aes256-sha384", 12, 256, 13, 32, 48},
    {"aes256-sha512", 12, 256, 14, 32, 64},
};

Bytes key(size_t n, uint8_t seed) {
  Bytes k(n);
  for (size_t i = 0; i < n; i++) k[i] = static_cast<uint8_t>(seed + i * 7);
  return k;
}

Transform dir(const Suite& s, uint8_t seed) { return Transform{s.encr, s.bits, s.integ, key(s.encLen, seed), key(s.integLen, seed + 100)}; }

// Two ends of one Child SA: a's outbound is b's inbound and the other way round.
struct Pair {
  explicit Pair(const Suite& s)
      : a(0xb0000001, 0xa0000001, dir(s, 1), dir(s, 2)), b(0xa0000001, 0xb0000001, dir(s, 2), dir(s, 1)) {}
  SA a, b;
};

Bytes packet(size_t n) {
  Bytes p(n);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(i * 13 + 5);
  if (n) p[0] = 0x45;
  return p;
}

uint32_t seqOf(const Bytes& pkt) { return static_cast<uint32_t>(pkt[4]) << 24 | pkt[5] << 16 | pkt[6] << 8 | pkt[7]; }

TEST(SA, RoundTripEverySuite) {
  for (const Suite& s : kSuites) {
    SCOPED_TRACE(s.name);
    Pair p(s);
    for (size_t n : {size_t(0), size_t(1), size_t(100), size_t(1400)}) {
      Bytes inner = packet(n);
      auto out = p.a.Encapsulate(inner, kNextIPv4);
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->size(), out->capacity());  // sized exactly
      auto got = p.b.Decapsulate(*out);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), inner);
      EXPECT_EQ(got->nextHeader, kNextIPv4);
    }
    // And back the other way, appending after existing bytes.
    Bytes dst = {0xee, 0xee};
    dst.reserve(2048);
    auto* before = dst.data();
    ASSERT_FALSE(p.b.AppendEncapsulated(dst, packet(60), kNextIPv6, 0));
    EXPECT_EQ(dst.data(), before);  // no reallocation with room to spare
    EXPECT_EQ(dst[0], 0xee);
    std::span<uint8_t> esp(dst.data() + 2, dst.size() - 2);
    auto got = p.a.Decapsulate(esp);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->nextHeader, kNextIPv6);
    EXPECT_EQ(got->payload.size(), 60u);
    EXPECT_GE(got->payload.data(), dst.data());  // decrypted in place
    EXPECT_LT(got->payload.data(), dst.data() + dst.size());
  }
}

// Packets laid out in order and sealed on four lanes at once, each lane by its own
// thread, open on the peer in order; no two carry the same IV.
TEST(SA, SealedOnLanesAtOnce) {
  for (const Suite& s : kSuites) {
    SCOPED_TRACE(s.name);
    Pair p(s);
    std::vector<Bytes> out(24);
    for (size_t i = 0; i < out.size(); i++) ASSERT_FALSE(p.a.AppendUnsealed(out[i], packet(100 + i), kNextIPv4, 0));
    EXPECT_TRUE(p.a.SealAppended(out[3], 3)) << "a lane that was not prepared";
    EXPECT_EQ(p.a.SealingCostly(), s.encr != 20) << "only AES-GCM seals too fast to spread";
    ASSERT_FALSE(p.a.PrepareLanes(SA::kMaxLanes));
    std::vector<std::thread> lanes;
    std::atomic<int> failures{0};
    for (size_t lane = 0; lane < SA::kMaxLanes; lane++) {
      lanes.emplace_back([&, lane] {
        for (size_t i = lane; i < out.size(); i += SA::kMaxLanes) {
          if (p.a.SealAppended(out[i], lane)) failures++;
        }
      });
    }
    for (auto& t : lanes) t.join();
    ASSERT_EQ(failures.load(), 0);
    std::set<Bytes> ivs;
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(seqOf(out[i]), i + 1);
      ivs.insert(Bytes(out[i].begin() + 8, out[i].begin() + 16));
      auto got = p.b.Decapsulate(out[i]);
      ASSERT_TRUE(got.has_value()) << i << ": " << got.error().message();
      EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), packet(100 + i));
    }
    EXPECT_EQ(ivs.size(), out.size());
  }
}

// A packet wrapped where it lies takes exactly the room the copied layout would, opens
// on the peer, and a room one octet short on either side is refused without using up a
// sequence number.
TEST(SA, WrappedInPlace) {
  for (const Suite& s : kSuites) {
    SCOPED_TRACE(s.name);
    for (auto [n, padded] : {std::pair<size_t, size_t>{1, 0}, {99, 0}, {1400, 0}, {60, 200}}) {
      SCOPED_TRACE(n);
      Pair p(s), twin(s);
      Bytes copied;
      ASSERT_FALSE(twin.a.AppendUnsealed(copied, packet(n), kNextIPv6, padded));

      // Learn the layout in ample room, then try the exact room and one octet less.
      Bytes big(64 + std::max(n, padded) + 128, 0xcc);
      std::copy_n(packet(n).begin(), n, big.begin() + 64);
      auto probe = p.a.WrapUnsealed(big, 64, n, kNextIPv6, padded);
      ASSERT_TRUE(probe.has_value()) << probe.error().message();
      EXPECT_EQ(probe->size(), copied.size());
      size_t front = 64 - static_cast<size_t>(probe->data() - big.data());
      p.a.setSeqOutForTest(0);

      Bytes room(probe->size(), 0xcc);
      std::span<uint8_t> exact(room);
      for (auto [short_front, short_back] : {std::pair{1, 0}, {0, 1}}) {
        auto r = p.a.WrapUnsealed(exact.subspan(short_front, exact.size() - short_front - short_back),
                                  front - short_front, n, kNextIPv6, padded);
        EXPECT_FALSE(r.has_value());
        if (!r) {
          EXPECT_TRUE(errors::Is(r.error(), ErrNoRoom)) << r.error().message();
        }
      }
      std::copy_n(packet(n).begin(), n, room.begin() + front);
      auto esp = p.a.WrapUnsealed(exact, front, n, kNextIPv6, padded);
      ASSERT_TRUE(esp.has_value());
      EXPECT_EQ(esp->data(), room.data());
      EXPECT_EQ(esp->size(), room.size());
      ASSERT_FALSE(p.a.SealAppended(*esp, 0));
      EXPECT_EQ(seqOf(room), 1u) << "the refused rooms took no sequence number";
      auto got = p.b.Decapsulate(room);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->nextHeader, kNextIPv6);
      Bytes want = packet(n);
      want.resize(std::max(n, padded), 0);
      EXPECT_EQ(Bytes(got->payload.begin(), got->payload.end()), want);
    }
  }
}

TEST(SA, SequenceStartsAtOneAndNeverWraps) {
  Pair p(kSuites[0]);
  auto first = p.a.Encapsulate(packet(20), kNextIPv4);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(seqOf(*first), 1u);
  EXPECT_EQ((Bytes(first->begin(), first->begin() + 4)), (Bytes{0xb0, 0, 0, 1}));
  EXPECT_EQ(seqOf(*p.a.Encapsulate(packet(20), kNextIPv4)), 2u);

  p.a.setSeqOutForTest(0xFFFFFFFE);
  auto last = p.a.Encapsulate(packet(20), kNextIPv4);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(seqOf(*last), 0xFFFFFFFFu);
  for (int i = 0; i < 2; i++) {
    auto next = p.a.Encapsulate(packet(20), kNextIPv4);
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(errors::Is(next.error(), ErrSeqExhausted));
    EXPECT_EQ(next.error().message(), "esp: sequence number exhausted; rekey required");
  }
  p.a.ResetReplayWindow();
  EXPECT_EQ(seqOf(*p.a.Encapsulate(packet(20), kNextIPv4)), 1u);
}

// Decapsulates a copy and keeps the outcome (the payload view dies with the copy).
base::Result<uint8_t> open(SA& sa, Bytes pkt) {
  auto got = sa.Decapsulate(pkt);
  if (!got) return base::Fail(got.error());
  return got->nextHeader;
}

// A packet from a with the given sequence number.
Bytes withSeq(Pair& p, uint32_t seq) {
  p.a.setSeqOutForTest(seq - 1);
  return *p.a.Encapsulate(packet(40), kNextIPv4);
}

TEST(SA, ReplayWindow) {
  for (const Suite& s : {kSuites[0], kSuites[3]}) {
    SCOPED_TRACE(s.name);
    Pair p(s);
    auto accept = [&](Bytes pkt) { return open(p.b, std::move(pkt)); };

    ASSERT_TRUE(accept(withSeq(p, 100)).has_value());
    Bytes p37 = withSeq(p, 37);
    ASSERT_TRUE(accept(p37).has_value());  // top - 63: still inside
    EXPECT_TRUE(errors::Is(accept(withSeq(p, 37)).error(), ErrReplay));

    // 36 is outside the window: rejected before decryption, even when tampered.
    Bytes p36 = withSeq(p, 36);
    p36.back() ^= 1;
    EXPECT_TRUE(errors::Is(accept(p36).error(), ErrReplay));
    EXPECT_TRUE(errors::Is(accept(withSeq(p, 100)).error(), ErrReplay));
    ASSERT_TRUE(accept(withSeq(p, 99)).has_value());  // a gap inside the window

    // A failed authentication leaves the window alone.
    Bytes good = withSeq(p, 150), bad = good;
    bad[bad.size() - 1] ^= 0x80;
    auto tampered = accept(bad);
    ASSERT_FALSE(tampered.has_value());
    EXPECT_FALSE(errors::Is(tampered.error(), ErrReplay));
    ASSERT_TRUE(accept(good).has_value());

    // Sequence number 0 is never valid.
    Bytes zero = withSeq(p, 151);
    zero[4] = zero[5] = zero[6] = zero[7] = 0;
    EXPECT_EQ(accept(zero).error().message(), "esp: replayed sequence");
  }
}

TEST(SA, JumpClearsTheWindow) {
  Pair p(kSuites[2]);
  ASSERT_TRUE(open(p.b, withSeq(p, 5)).has_value());
  ASSERT_TRUE(open(p.b, withSeq(p, 200)).has_value());
  EXPECT_TRUE(open(p.b, withSeq(p, 199)).has_value());
  EXPECT_TRUE(errors::Is(open(p.b, withSeq(p, 5)).error(), ErrReplay));
  p.b.ResetReplayWindow();
  EXPECT_TRUE(open(p.b, withSeq(p, 5)).has_value());
}

TEST(SA, PaddingAndFill) {
  // The plaintext block as the receiver's crypter sees it.
  auto block = [](const Suite& s, const Bytes& pkt) {
    auto c = crypterFor(dir(s, 1));
    Bytes copy = pkt;
    auto pt = (*c)->OpenInPlace(ByteView(copy.data(), 8), std::span<uint8_t>(copy).subspan(8));
    EXPECT_TRUE(pt.has_value());
    return Bytes(pt->begin(), pt->end());
  };
  {
    Pair p(kSuites[0]);  // AEAD: one padding octet puts the trailer on a 4-octet boundary
    auto pkt = *p.a.Encapsulate(Bytes{0x45}, kNextIPv4);
    EXPECT_EQ(block(kSuites[0], pkt), (Bytes{0x45, 1, 1, 4}));
    EXPECT_EQ(pkt.size(), 8u + 8 + 4 + 16);
  }
  {
    Pair p(kSuites[3]);  // CBC: 100 + 10 + 2 = 112
    Bytes inner = packet(100);
    auto pkt = *p.a.Encapsulate(inner, kNextIPv4);
    Bytes b = block(kSuites[3], pkt);
    ASSERT_EQ(b.size(), 112u);
    for (int i = 0; i < 10; i++) EXPECT_EQ(b[100 + static_cast<size_t>(i)], i + 1);
    EXPECT_EQ(b[110], 10);
    EXPECT_EQ(b[111], 4);
    EXPECT_EQ(pkt.size(), 8u + 16 + 112 + 16);
  }
  {
    Pair p(kSuites[0]);
    Bytes inner = packet(60);
    auto small = *p.a.EncapsulatePadded(inner, kNextIPv4, 10);  // below the length: no fill
    EXPECT_EQ(block(kSuites[0], small).size(), 64u);  // 60 + 2 padding + 2
    auto padded = *p.a.EncapsulatePadded(inner, kNextIPv4, 1400);
    EXPECT_EQ(padded.size(), padded.capacity());
    auto got = p.b.Decapsulate(padded);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->payload.size(), 1400u);
    EXPECT_TRUE(std::equal(inner.begin(), inner.end(), got->payload.begin()));
    EXPECT_TRUE(std::all_of(got->payload.begin() + 60, got->payload.end(), [](uint8_t x) { return x == 0; }));
  }
}

// RFC 4303 section 2.4: pad length and next header end on a 4-octet boundary, for the
// AEADs (block size 1) as well as for CBC; the padding octets count 1, 2, 3, …
TEST(SA, TrailerAlignedToFourOctetsForEverySuite) {
  for (const Suite& s : kSuites) {
    SCOPED_TRACE(s.name);
    Pair p(s);
    auto c = crypterFor(dir(s, 1));
    ASSERT_TRUE(c.has_value());
    size_t align = s.integ ? 16 : 4;
    for (size_t n = 0; n < 40; n++) {
      SCOPED_TRACE(n);
      auto pkt = p.a.EncapsulatePadded(packet(n), kNextIPv4, n % 3 == 0 ? n + 1 : 0);
      ASSERT_TRUE(pkt.has_value());
      size_t block = pkt->size() - 8 - (*c)->Overhead();
      EXPECT_EQ(block % align, 0u);
      size_t m = n % 3 == 0 ? n + 1 : n;
      EXPECT_LT(block - m - 2, align);  // no more padding than the alignment needs
      Bytes copy = *pkt;
      auto pt = (*c)->OpenInPlace(ByteView(copy.data(), 8), std::span<uint8_t>(copy).subspan(8));
      ASSERT_TRUE(pt.has_value());
      size_t pad = (*pt)[pt->size() - 2];
      EXPECT_EQ(pad, block - m - 2);
      for (size_t i = 0; i < pad; i++) EXPECT_EQ((*pt)[m + i], i + 1);
      auto got = p.b.Decapsulate(*pkt);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->payload.size(), m);
    }
  }
}

// The largest inner packet whose ESP packet fits a given length: one more octet no
// longer fits. 1472 is what ESP in UDP leaves of a 1500-octet IPv4 path, 1452 of IPv6.
TEST(SA, MaxInnerLenIsTight) {
  struct Case {
    size_t suite;
    size_t espLen;
    size_t want;
  };
  const Case kCases[] = {
      {0, 1472, 1438},  // AES-GCM: 8 header + 8 IV + 16 ICV, block a multiple of 4
      {0, 1452, 1418},
      {2, 1472, 1438},  // ChaCha20-Poly1305: the same overhead
      {3, 1472, 1422},  // AES-CBC/SHA-256: 16 IV + 16 ICV, block of 16
      {6, 1472, 1406},  // AES-CBC/SHA-512: the largest ICV, 32
      {6, 1452, 1390},
      {0, 10, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{} {}", kSuites[c.suite].name, c.espLen));
    Pair p(kSuites[c.suite]);
    auto got = p.a.MaxInnerLen(c.espLen);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
    if (c.want == 0) continue;
    EXPECT_LE(p.a.Encapsulate(packet(c.want), kNextIPv4)->size(), c.espLen);
    EXPECT_GT(p.a.Encapsulate(packet(c.want + 1), kNextIPv4)->size(), c.espLen);
  }
}

TEST(SA, MalformedInbound) {
  const Suite& s = kSuites[0];
  Pair p(s);
  // Hand-sealed plaintext blocks from a's side of the SA.
  auto sealed = [&](uint32_t seq, Bytes pt) {
    auto c = crypterFor(dir(s, 1));
    Bytes out = {0xb0, 0, 0, 1, static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                 static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    Bytes hdr = out;
    EXPECT_FALSE((*c)->Seal(out, hdr, pt));
    return out;
  };
  struct Case {
    const char* name;
    Bytes pkt;
    const char* want;  // error text, or nullptr for success
  };
  Case cases[] = {
      {"empty", {}, "esp: packet too short"},
      {"seven octets", Bytes(7, 0), "esp: packet too short"},
      {"other SPI", Bytes{0xa0, 0, 0, 2, 0, 0, 0, 1, 0, 0}, "esp: unknown SPI"},
      {"one-octet plaintext", sealed(1, {4}), "esp: plaintext too short for trailer"},
      {"pad length 255", sealed(2, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 255, 4}), "esp: bad pad length"},
      {"bare trailer", sealed(3, {0, 59}), nullptr},
  };
  for (auto& c : cases) {
    auto got = p.b.Decapsulate(std::span<uint8_t>(c.pkt));
    if (c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_TRUE(got->payload.empty());
      EXPECT_EQ(got->nextHeader, kNextNone);
    }
  }
  // Short garbage after a valid header fails authentication, never crashes.
  Bytes garbage = {0xb0, 0, 0, 1, 0, 0, 0, 9, 1, 2, 3};
  EXPECT_FALSE(p.b.Decapsulate(garbage).has_value());
}

TEST(SA, FailedPreparationIsFinal) {
  Transform bad{99, 0, 0, key(32, 1), {}};
  SA sa(1, 2, bad, bad);
  auto e1 = sa.Encapsulate(packet(20), kNextIPv4);
  ASSERT_FALSE(e1.has_value());
  Bytes pkt = {0, 0, 0, 2, 0, 0, 0, 1};
  auto e2 = sa.Decapsulate(pkt);
  ASSERT_FALSE(e2.has_value());
  EXPECT_TRUE(e1.error().Same(e2.error()));
  EXPECT_EQ(e1.error().message(), "transform: unsupported ESP ENCR 99");
}

}  // namespace
}  // namespace kestrune::esp
