#include "engine/internal/cryptoutil/mldsa.h"

#include <gcrypt.h>

#include <gtest/gtest.h>

#include "engine/internal/cryptoutil/testutil.h"

namespace kestrune::cryptoutil {
namespace {

using testing::bytesOf;
using testing::toHex;

constexpr MLDSAParams kAll[] = {MLDSAParams::MLDSA44, MLDSAParams::MLDSA65, MLDSAParams::MLDSA87};

Bytes counting(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

std::string sha256Hex(std::initializer_list<ByteView> parts) {
  gcry_md_hd_t h = nullptr;
  EXPECT_EQ(gcry_md_open(&h, GCRY_MD_SHA256, 0), 0u);
  for (ByteView p : parts) gcry_md_write(h, p.data(), p.size());
  std::string out = toHex(ByteView(gcry_md_read(h, GCRY_MD_SHA256), 32));
  gcry_md_close(h);
  return out;
}

std::string verifyText(MLDSAParams p, ByteView pk, ByteView msg, ByteView ctx, ByteView sig) {
  auto r = MLDSAVerify(p, pk, msg, ctx, sig);
  return r ? "" : r.error().message();
}

TEST(MLDSA, SizesAndNames) {
  struct Row {
    MLDSAParams p;
    const char* name;
    MLDSASizes sizes;
  };
  const Row kRows[] = {{MLDSAParams::MLDSA44, "ML-DSA-44", {1312, 2560, 2420}},
                       {MLDSAParams::MLDSA65, "ML-DSA-65", {1952, 4032, 3309}},
                       {MLDSAParams::MLDSA87, "ML-DSA-87", {2592, 4896, 4627}}};
  for (const auto& r : kRows) {
    EXPECT_EQ(MLDSAName(r.p), r.name);
    MLDSASizes s = MLDSASizesOf(r.p);
    EXPECT_EQ(s.publicKey, r.sizes.publicKey) << r.name;
    EXPECT_EQ(s.privateKey, r.sizes.privateKey) << r.name;
    EXPECT_EQ(s.signature, r.sizes.signature) << r.name;
  }
}

// A fresh key signs with fresh randomness (two signatures of one message differ, both
// verify); a change to the message, the context, the public key or the signature anywhere
// (challenge, z, hint positions, hint counts) fails with the verify error.
TEST(MLDSA, RoundTripAndTampering) {
  const Bytes msg = bytesOf("message to sign");
  const Bytes ctx = bytesOf("context");
  for (MLDSAParams p : kAll) {
    SCOPED_TRACE(MLDSAName(p));
    const MLDSASizes sz = MLDSASizesOf(p);
    auto kp = MLDSAGenerateKey(p);
    ASSERT_TRUE(kp) << kp.error().message();
    ASSERT_EQ(kp->publicKey.size(), sz.publicKey);
    ASSERT_EQ(kp->privateKey.size(), sz.privateKey);
    auto sig = MLDSASign(p, kp->privateKey, msg, ctx);
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_EQ(sig->size(), sz.signature);
    auto sig2 = MLDSASign(p, kp->privateKey, msg, ctx);
    ASSERT_TRUE(sig2) << sig2.error().message();
    EXPECT_NE(toHex(*sig), toHex(*sig2));
    EXPECT_EQ(verifyText(p, kp->publicKey, msg, ctx, *sig), "");
    EXPECT_EQ(verifyText(p, kp->publicKey, msg, ctx, *sig2), "");

    // An empty message and context sign too.
    auto empty = MLDSASign(p, kp->privateKey, {}, {});
    ASSERT_TRUE(empty) << empty.error().message();
    EXPECT_EQ(verifyText(p, kp->publicKey, {}, {}, *empty), "");

    Bytes otherMsg = msg;
    otherMsg.back() ^= 1;
    Bytes pk = kp->publicKey;
    pk[40] ^= 0x04;  // inside t1
    Bytes rhoChanged = kp->publicKey;
    rhoChanged[0] ^= 0x01;
    auto flipped = [&](size_t pos, uint8_t mask) {
      Bytes s = *sig;
      s[pos] ^= mask;
      return s;
    };
    const size_t hintCounts = sz.signature - (p == MLDSAParams::MLDSA44 ? 4 : p == MLDSAParams::MLDSA65 ? 6 : 8);
    struct Case {
      const char* name;
      std::string err;
    };
    const Case kCases[] = {
        {"message", verifyText(p, kp->publicKey, otherMsg, ctx, *sig)},
        {"context", verifyText(p, kp->publicKey, msg, bytesOf("contexT"), *sig)},
        {"no context", verifyText(p, kp->publicKey, msg, {}, *sig)},
        {"t1", verifyText(p, pk, msg, ctx, *sig)},
        {"rho", verifyText(p, rhoChanged, msg, ctx, *sig)},
        {"challenge", verifyText(p, kp->publicKey, msg, ctx, flipped(0, 0x80))},
        {"z", verifyText(p, kp->publicKey, msg, ctx, flipped(100, 0x01))},
        {"last hint count", verifyText(p, kp->publicKey, msg, ctx, flipped(sz.signature - 1, 0x01))},
        {"first hint count", verifyText(p, kp->publicKey, msg, ctx, flipped(hintCounts, 0x40))},
        {"other key", verifyText(p, MLDSAGenerateKey(p)->publicKey, msg, ctx, *sig)},
    };
    for (const auto& c : kCases) EXPECT_EQ(c.err, "cryptoutil: ml-dsa signature verify failed") << c.name;
    auto r = MLDSAVerify(p, kp->publicKey, otherMsg, ctx, *sig);
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrMLDSAVerifyFailed));
  }
}

// Hint encodings that name the same hints as the signer's but are not the canonical one
// (positions out of order, non-zero padding) or that count past omega: only the decoder's
// checks reject them, so a missing check would let a second encoding of a signature pass.
TEST(MLDSA, NonCanonicalHints) {
  struct Set {
    MLDSAParams p;
    size_t omega, k;
  };
  const Set kSets[] = {{MLDSAParams::MLDSA44, 80, 4}, {MLDSAParams::MLDSA65, 55, 6}, {MLDSAParams::MLDSA87, 75, 8}};
  const Bytes msg = bytesOf("hints");
  for (const auto& set : kSets) {
    SCOPED_TRACE(MLDSAName(set.p));
    auto kp = MLDSAKeyFromSeed(set.p, counting(32, 9));
    ASSERT_TRUE(kp) << kp.error().message();
    auto sig = MLDSASignWith(set.p, kp->privateKey, msg, {}, Bytes(32));
    ASSERT_TRUE(sig) << sig.error().message();
    ASSERT_EQ(verifyText(set.p, kp->publicKey, msg, {}, *sig), "");
    const size_t y = sig->size() - set.omega - set.k;  // positions, then one count per polynomial
    const size_t total = (*sig)[sig->size() - 1];
    ASSERT_LT(total, set.omega) << "this fixed signature should leave padding";
    size_t pair = SIZE_MAX;  // first index of two positions in one polynomial
    for (size_t i = 0, start = 0; i < set.k && pair == SIZE_MAX; start = (*sig)[y + set.omega + i], ++i) {
      if ((*sig)[y + set.omega + i] >= start + 2) pair = start;
    }
    ASSERT_NE(pair, SIZE_MAX) << "this fixed signature should have two hints in one polynomial";

    Bytes swapped = *sig;
    std::swap(swapped[y + pair], swapped[y + pair + 1]);
    Bytes padded = *sig;
    padded[y + set.omega - 1] = 1;
    Bytes overCount = *sig;
    overCount[sig->size() - 1] = static_cast<uint8_t>(set.omega + 1);
    for (const Bytes* bad : {&swapped, &padded, &overCount}) {
      EXPECT_EQ(verifyText(set.p, kp->publicKey, msg, {}, *bad), "cryptoutil: ml-dsa signature verify failed");
    }
  }
}

TEST(MLDSA, InputChecks) {
  const MLDSAParams p = MLDSAParams::MLDSA65;
  auto kp = MLDSAKeyFromSeed(p, counting(32, 1));
  ASSERT_TRUE(kp) << kp.error().message();
  const Bytes msg = bytesOf("m");
  const Bytes ctx255(255, 0xcc), ctx256(256, 0xcc);
  auto sig255 = MLDSASignWith(p, kp->privateKey, msg, ctx255, Bytes(32));
  ASSERT_TRUE(sig255) << sig255.error().message();

  auto signErr = [&](ByteView sk, ByteView ctx, ByteView rnd) {
    auto r = MLDSASignWith(p, sk, msg, ctx, rnd);
    return r ? std::string() : r.error().message();
  };
  auto seedErr = [&](ByteView xi) {
    auto r = MLDSAKeyFromSeed(MLDSAParams::MLDSA44, xi);
    return r ? std::string() : r.error().message();
  };
  const Bytes& sk = kp->privateKey;
  const Bytes& pk = kp->publicKey;
  const Bytes& sig = *sig255;
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case kCases[] = {
      {"context of 255 octets verifies", verifyText(p, pk, msg, ctx255, sig), ""},
      {"sign, context of 256 octets", signErr(sk, ctx256, Bytes(32)),
       "cryptoutil: ml-dsa context is 256 octets, at most 255"},
      {"verify, context of 256 octets", verifyText(p, pk, msg, ctx256, sig),
       "cryptoutil: ml-dsa context is 256 octets, at most 255"},
      {"private key one short", signErr(ByteView(sk).first(sk.size() - 1), {}, Bytes(32)),
       "cryptoutil: ml-dsa-65 private key is 4031 octets, want 4032"},
      {"private key of another set", signErr(Bytes(2560), {}, Bytes(32)),
       "cryptoutil: ml-dsa-65 private key is 2560 octets, want 4032"},
      {"rnd of 31 octets", signErr(sk, {}, Bytes(31)), "cryptoutil: ml-dsa rnd is 31 octets, want 32"},
      {"public key one long", verifyText(p, Bytes(pk.size() + 1), msg, ctx255, sig),
       "cryptoutil: ml-dsa-65 public key is 1953 octets, want 1952"},
      {"signature one short", verifyText(p, pk, msg, ctx255, ByteView(sig).first(sig.size() - 1)),
       "cryptoutil: ml-dsa-65 signature is 3308 octets, want 3309"},
      {"ml-dsa-44 given an ml-dsa-65 signature", verifyText(MLDSAParams::MLDSA44, Bytes(1312), msg, {}, sig),
       "cryptoutil: ml-dsa-44 signature is 3309 octets, want 2420"},
      {"seed of 31 octets", seedErr(Bytes(31)), "cryptoutil: ml-dsa seed is 31 octets, want 32"},
      {"seed of 33 octets", seedErr(Bytes(33)), "cryptoutil: ml-dsa seed is 33 octets, want 32"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want) << c.name;

  // The deterministic variant (rnd all zero) repeats itself; another rnd gives another
  // signature that verifies as well.
  auto again = MLDSASignWith(p, sk, msg, ctx255, Bytes(32));
  ASSERT_TRUE(again);
  EXPECT_EQ(toHex(*again), toHex(sig));
  auto hedged = MLDSASignWith(p, sk, msg, ctx255, Bytes(32, 1));
  ASSERT_TRUE(hedged);
  EXPECT_NE(toHex(*hedged), toHex(sig));
  EXPECT_EQ(verifyText(p, pk, msg, ctx255, *hedged), "");
}

// One known answer per set: SHA-256 over pk || sk || sig for the seed 00 01 .. 1f, the
// message "IKE_AUTH octets to be signed", and per set a context and rnd. The expected
// digests were computed once with @noble/post-quantum 0.7.1, an independent
// implementation (the full cross-check is tests/crosscheck/mldsa_crosscheck_test.cpp).
TEST(MLDSA, KnownAnswers) {
  struct Case {
    MLDSAParams p;
    Bytes ctx;
    Bytes rnd;
    const char* digest;
  };
  const Case kCases[] = {
      {MLDSAParams::MLDSA44, {}, Bytes(32), "80030b6dbc9a853e26b5c40008bcc6d6a08fefc984b715ae53ff3c373ce27137"},
      {MLDSAParams::MLDSA65, bytesOf("kestrune"), counting(32, 0xa0),
       "87ffff501a2dc302c4c74e0a4bd8d500225e4f059f39b0c907fa10567d9c291a"},
      {MLDSAParams::MLDSA87, Bytes(255, 7), Bytes(),
       "e9f86a285d6ea55e73314cd787f8cc07de0d310f26de74409b242f94ccf23302"},
  };
  const Bytes msg = bytesOf("IKE_AUTH octets to be signed");
  for (const auto& c : kCases) {
    SCOPED_TRACE(MLDSAName(c.p));
    Bytes rnd = c.rnd;
    if (rnd.empty()) {  // 0xff, 0xfe, ..., 0xe0
      for (int i = 0; i < 32; ++i) rnd.push_back(static_cast<uint8_t>(255 - i));
    }
    auto kp = MLDSAKeyFromSeed(c.p, counting(32, 0));
    ASSERT_TRUE(kp) << kp.error().message();
    auto sig = MLDSASignWith(c.p, kp->privateKey, msg, c.ctx, rnd);
    ASSERT_TRUE(sig) << sig.error().message();
    EXPECT_EQ(sha256Hex({kp->publicKey, kp->privateKey, *sig}), c.digest);
    EXPECT_EQ(verifyText(c.p, kp->publicKey, msg, c.ctx, *sig), "");
  }
}

// 100 key pairs and signatures per set from a SHAKE128 stream over the set's number ("44",
// "65", "87"): seed xi (32 octets), the message and context lengths (one octet each), the
// message, the context and rnd (32 octets). pk, sk and sig of each go into another SHAKE128,
// whose first 32 octets are compared; the expected values come from @noble/post-quantum
// 0.7.1, computed once. Enough signatures to reach the signing loop's rarer rejections
// (too many hints) that single known answers miss; each signature also verifies.
TEST(MLDSA, AccumulatedKnownAnswers) {
  struct Shake128 {
    gcry_md_hd_t h = nullptr;
    Shake128() { EXPECT_EQ(gcry_md_open(&h, GCRY_MD_SHAKE128, 0), 0u); }
    ~Shake128() { gcry_md_close(h); }
    Bytes read(size_t n) {
      Bytes b(n);
      if (n > 0) {
        EXPECT_EQ(gcry_md_extract(h, GCRY_MD_SHAKE128, b.data(), n), 0u);
      }
      return b;
    }
    void write(ByteView b) { gcry_md_write(h, b.data(), b.size()); }
  };
  struct Case {
    MLDSAParams p;
    const char* digest;
  };
  const Case kCases[] = {
      {MLDSAParams::MLDSA44, "aeeedab20d5eae4462955de512d4049a4d39a5a5aab14401cc5d6f704ba45c4c"},
      {MLDSAParams::MLDSA65, "c87308d9f6be8311cfffe7b193584b117a999fbfb8914a1b63ad85a7ae38b7c6"},
      {MLDSAParams::MLDSA87, "913d1bf9563cf878eeb8cbc3af08bc6f5ea2edc02501b476b1b2374316302543"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(MLDSAName(c.p));
    Shake128 rng, acc;
    rng.write(bytesOf(MLDSAName(c.p).substr(7)));
    for (int i = 0; i < 100; ++i) {
      Bytes xi = rng.read(32), lens = rng.read(2);
      Bytes msg = rng.read(lens[0]), ctx = rng.read(lens[1]), rnd = rng.read(32);
      auto kp = MLDSAKeyFromSeed(c.p, xi);
      ASSERT_TRUE(kp) << kp.error().message();
      auto sig = MLDSASignWith(c.p, kp->privateKey, msg, ctx, rnd);
      ASSERT_TRUE(sig) << sig.error().message();
      ASSERT_EQ(verifyText(c.p, kp->publicKey, msg, ctx, *sig), "") << "signature " << i;
      for (ByteView b : {ByteView(kp->publicKey), ByteView(kp->privateKey), ByteView(*sig)}) acc.write(b);
    }
    EXPECT_EQ(toHex(acc.read(32)), c.digest);
  }
}

}  // namespace
}  // namespace kestrune::cryptoutil
