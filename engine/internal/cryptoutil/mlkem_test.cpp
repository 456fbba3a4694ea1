#include "engine/internal/cryptoutil/mlkem.h"

#include <gcrypt.h>

#include <gtest/gtest.h>

#include "engine/internal/cryptoutil/testutil.h"

namespace kestrune::cryptoutil {
namespace {

using testing::hex;
using testing::toHex;

Bytes seed(uint8_t first, uint8_t step) {
  Bytes s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(first + step * i);
  return s;
}

// Sets the i-th 12-bit value of an encoded key.
void setCoefficient(Bytes& ek, size_t i, uint16_t v) {
  size_t o = i / 2 * 3;
  if (i % 2 == 0) {
    ek[o] = static_cast<uint8_t>(v);
    ek[o + 1] = static_cast<uint8_t>((ek[o + 1] & 0xf0) | (v >> 8));
  } else {
    ek[o + 1] = static_cast<uint8_t>((ek[o + 1] & 0x0f) | (v << 4));
    ek[o + 2] = static_cast<uint8_t>(v >> 4);
  }
}

// Both sides agree, and a ciphertext changed anywhere gives J(z || c) with z the last 32
// octets of the decapsulation key, computed here straight from SHAKE256.
TEST(MLKEM768, RoundTripAndImplicitRejection) {
  auto kp = MLKEM768GenerateKey();
  ASSERT_TRUE(kp) << kp.error().message();
  ASSERT_EQ(kp->encapsulationKey.size(), 1184u);
  ASSERT_EQ(kp->decapsulationKey.size(), 2400u);
  auto enc = MLKEM768Encapsulate(kp->encapsulationKey);
  ASSERT_TRUE(enc) << enc.error().message();
  ASSERT_EQ(enc->ciphertext.size(), 1088u);
  auto ss = MLKEM768Decapsulate(kp->decapsulationKey, enc->ciphertext);
  ASSERT_TRUE(ss) << ss.error().message();
  EXPECT_EQ(toHex(*ss), toHex(enc->sharedSecret));

  for (size_t pos : {size_t{0}, size_t{959}, size_t{960}, size_t{1087}}) {
    Bytes bad = enc->ciphertext;
    bad[pos] ^= 0x01;
    auto got = MLKEM768Decapsulate(kp->decapsulationKey, bad);
    ASSERT_TRUE(got) << got.error().message();
    uint8_t want[32];
    gcry_md_hd_t h = nullptr;
    ASSERT_EQ(gcry_md_open(&h, GCRY_MD_SHAKE256, 0), 0u);
    gcry_md_write(h, kp->decapsulationKey.data() + 2368, 32);
    gcry_md_write(h, bad.data(), bad.size());
    ASSERT_EQ(gcry_md_extract(h, GCRY_MD_SHAKE256, want, sizeof want), 0u);
    gcry_md_close(h);
    EXPECT_EQ(toHex(*got), toHex(ByteView(want, 32))) << "octet " << pos;
    EXPECT_NE(toHex(*got), toHex(enc->sharedSecret)) << "octet " << pos;
  }
}

TEST(MLKEM768, InputChecks) {
  auto kp = MLKEM768KeyFromSeeds(seed(1, 3), seed(2, 5));
  ASSERT_TRUE(kp) << kp.error().message();
  const Bytes& ek = kp->encapsulationKey;
  const Bytes& dk = kp->decapsulationKey;
  auto ct = MLKEM768EncapsulateFrom(ek, seed(7, 1));
  ASSERT_TRUE(ct) << ct.error().message();

  auto withCoefficient = [&](size_t i, uint16_t v) {
    Bytes k = ek;
    setCoefficient(k, i, v);
    return k;
  };
  Bytes dkOtherEk = dk;
  dkOtherEk[1152 + 100] ^= 0x10;  // inside the copy of ek, so H(ek) no longer matches

  struct Case {
    const char* name;
    base::Error err;
    const char* want;  // empty: success
  };
  auto encErr = [&](const Bytes& k) {
    auto r = MLKEM768EncapsulateFrom(k, seed(7, 1));
    return r ? base::Error{} : r.error();
  };
  auto decErr = [&](const Bytes& k, const Bytes& c) {
    auto r = MLKEM768Decapsulate(k, c);
    return r ? base::Error{} : r.error();
  };
  auto seedErr = [&](const Bytes& d, const Bytes& z) {
    auto r = MLKEM768KeyFromSeeds(d, z);
    return r ? base::Error{} : r.error();
  };
  const Case kCases[] = {
      {"key of 1183 octets", encErr(Bytes(ek.begin(), ek.end() - 1)),
       "cryptoutil: ml-kem-768 encapsulation key is 1183 octets, want 1184"},
      {"first coefficient q", encErr(withCoefficient(0, 3329)),
       "cryptoutil: ml-kem-768 encapsulation key fails the modulus check"},
      {"last coefficient 4095", encErr(withCoefficient(767, 4095)),
       "cryptoutil: ml-kem-768 encapsulation key fails the modulus check"},
      {"middle coefficient q - 1", encErr(withCoefficient(301, 3328)), ""},
      {"ciphertext of 1087 octets", decErr(dk, Bytes(ct->ciphertext.begin(), ct->ciphertext.end() - 1)),
       "cryptoutil: ml-kem-768 ciphertext is 1087 octets, want 1088"},
      {"decapsulation key of 2401 octets", decErr(Bytes(dk.size() + 1), ct->ciphertext),
       "cryptoutil: ml-kem-768 decapsulation key is 2401 octets, want 2400"},
      {"decapsulation key with another ek", decErr(dkOtherEk, ct->ciphertext),
       "cryptoutil: ml-kem-768 decapsulation key fails its hash check"},
      {"seed of 31 octets", seedErr(Bytes(31), Bytes(32)), "cryptoutil: ml-kem-768 seed is 31 octets, want 32"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.err.message(), c.want) << c.name;
}

// The accumulated vectors of C2SP's CCTV collection (ML-KEM, "Accumulated pq-crystals
// vectors"): d, z, m and a random ciphertext of each test are drawn from one SHAKE128 stream
// with empty input; ek, dk, the encapsulation's ciphertext and key and the key decapsulated
// from the random ciphertext are written into another SHAKE128, whose first 32 octets after
// 10 000 tests are the published value. This covers the rare branches of the samplers and
// of compression that fixed seeds hardly reach.
TEST(MLKEM768, AccumulatedVectors) {
#ifdef _WIN32
  // The same code runs the other tests here; under Wine these 10 000 rounds take minutes
  // (about 30 ms each, most of it opening hash contexts) against seconds natively.
  GTEST_SKIP() << "run by the native build";
#endif
  struct Shake128 {
    gcry_md_hd_t h = nullptr;
    Shake128() { EXPECT_EQ(gcry_md_open(&h, GCRY_MD_SHAKE128, 0), 0u); }
    ~Shake128() { gcry_md_close(h); }
    Bytes read(size_t n) {
      Bytes b(n);
      EXPECT_EQ(gcry_md_extract(h, GCRY_MD_SHAKE128, b.data(), n), 0u);
      return b;
    }
    void write(ByteView b) { gcry_md_write(h, b.data(), b.size()); }
  };
  Shake128 rng, acc;
  for (int i = 0; i < 10000; ++i) {
    Bytes d = rng.read(32), z = rng.read(32), m = rng.read(32), bad = rng.read(1088);
    auto kp = MLKEM768KeyFromSeeds(d, z);
    ASSERT_TRUE(kp) << kp.error().message();
    auto enc = MLKEM768EncapsulateFrom(kp->encapsulationKey, m);
    ASSERT_TRUE(enc) << enc.error().message();
    auto dec = MLKEM768Decapsulate(kp->decapsulationKey, enc->ciphertext);
    ASSERT_TRUE(dec) << dec.error().message();
    ASSERT_EQ(toHex(*dec), toHex(enc->sharedSecret)) << "test " << i;
    auto rejected = MLKEM768Decapsulate(kp->decapsulationKey, bad);
    ASSERT_TRUE(rejected) << rejected.error().message();
    for (ByteView b : {ByteView(kp->encapsulationKey), ByteView(kp->decapsulationKey), ByteView(enc->ciphertext),
                       ByteView(enc->sharedSecret), ByteView(*rejected)})
      acc.write(b);
  }
  EXPECT_EQ(toHex(acc.read(32)), "f959d18d3d1180121433bf0e05f11e7908cf9d03edc150b2b07cb90bef5bc1c1");
}

}  // namespace
}  // namespace kestrune::cryptoutil
