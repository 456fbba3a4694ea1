/*
 * Pins the transform tables to literal ID numbers, so a changed constant fails here instead of
 * following along. Each table test checks the sizes the built objects report and the exact error
 * text for refused IDs. The last test seals with one ESP crypter and opens with another.
 */
#include "engine/internal/ikev2/transform/transform.h"

#include <gtest/gtest.h>

namespace kestrune::transform {
namespace {

using cryptoutil::Bytes;

// An absent key length (0) gives the 256-bit size for AES. GCM and ChaCha20-Poly1305 report 4
// octets beyond the cipher key, for the salt: 128 bits give 16 + 4 = 20. A length of 135 yields
// the same 20, while 64 and 512 are refused.
TEST(Cipher, TableAndKeyLengths) {
  struct Case {
    int id;
    int keyBits;
    size_t keyLen;  // 0: error
    bool aead;
    const char* err;
  };
  const Case kCases[] = {
      {12, 128, 16, false, nullptr},
      {12, 192, 24, false, nullptr},
      {12, 256, 32, false, nullptr},
      {12, 0, 32, false, nullptr},
      {20, 0, 36, true, nullptr},
      {20, 128, 20, true, nullptr},
      {20, 135, 20, true, nullptr},
      {20, 192, 28, true, nullptr},
      {20, 256, 36, true, nullptr},
      {28, 128, 36, true, nullptr},
      {28, 0, 36, true, nullptr},
      {20, 64, 0, false, "cryptoutil: bad AES key length 64 bits"},
      {12, 512, 0, false, "cryptoutil: bad AES key length 512 bits"},
      {3, 0, 0, false, "transform: unsupported ENCR 3"},
      {19, 0, 0, false, "transform: unsupported ENCR 19"},
      {0, 0, 0, false, "transform: unsupported ENCR 0"},
  };
  for (const auto& c : kCases) {
    auto got = Cipher(c.id, c.keyBits);
    if (c.err) {
      ASSERT_FALSE(got) << c.id << "/" << c.keyBits;
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.id << "/" << c.keyBits;
    EXPECT_EQ((*got)->KeyLen(), c.keyLen) << c.id << "/" << c.keyBits;
    EXPECT_EQ((*got)->AEAD(), c.aead) << c.id;
    EXPECT_EQ((*got)->IVLen(), c.aead ? 8u : 16u) << c.id;
    // An AEAD's tag is part of the cipher; CBC reports 0 because its ICV comes from the separate
    // integrity algorithm.
    EXPECT_EQ((*got)->ICVLen(), c.aead ? 16u : 0u) << c.id;
    EXPECT_EQ((*got)->BlockLen(), c.aead ? 1u : 16u) << c.id;
  }
}

TEST(PRF, Table) {
  struct Case {
    int id;
    size_t size;
  };
  // Sizes are the output lengths of SHA-1, SHA-256, SHA-384 and SHA-512 in octets. The key in the
  // Apply call below is a single octet, so short keys must work too.
  for (const auto& c : {Case{2, 20}, Case{5, 32}, Case{6, 48}, Case{7, 64}}) {
    auto p = PRF(c.id);
    ASSERT_TRUE(p) << c.id;
    EXPECT_EQ(p->Size(), c.size);
    EXPECT_EQ(p->PreferredKeyLen(), c.size);
    EXPECT_EQ(p->Apply(Bytes{1}, Bytes{2})->size(), c.size);
  }
  // The refused IDs lie in the gaps and just past the end of the table.
  for (int id : {0, 1, 3, 4, 8}) {
    auto p = PRF(id);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), fmt::format("transform: unsupported PRF {}", id));
  }
}

TEST(Integrity, Table) {
  struct Case {
    int id;
    size_t keyLen, icvLen;
  };
  for (const auto& c : {Case{2, 20, 12}, Case{12, 32, 16}, Case{13, 48, 24}, Case{14, 64, 32}}) {
    auto i = Integrity(c.id);
    ASSERT_TRUE(i) << c.id;
    EXPECT_EQ(i->KeyLen(), c.keyLen);
    EXPECT_EQ(i->ICVLen(), c.icvLen);
    // Sum must return the truncated ICV, not the whole hash: 12 octets for ID 2, where SHA-1 gives
    // 20.
    EXPECT_EQ(i->Sum(Bytes(c.keyLen), Bytes{1})->size(), c.icvLen);
  }
  // 5 is a valid PRF ID, so its refusal here shows that the two tables are separate.
  for (int id : {0, 1, 5, 15}) {
    auto i = Integrity(id);
    ASSERT_FALSE(i);
    EXPECT_EQ(i.error().message(), fmt::format("transform: unsupported integrity {}", id));
  }
}

TEST(DH, TableAndWireSizes) {
  struct Case {
    int id;
    size_t pub, secret;
  };
  // MODP values are as long as the modulus: 2048 bits are 256 octets. The P curves send X and Y
  // without a format octet and share X alone, so P-521, at 66 octets a coordinate, has 132 and 66.
  const Case kCases[] = {{14, 256, 256}, {15, 384, 384}, {16, 512, 512}, {19, 64, 32},
                         {20, 96, 48},   {21, 132, 66},  {31, 32, 32}};
  for (const auto& c : kCases) {
    // Two objects play the two peers; each must generate its own key pair before it can compute
    // the secret from the other's public value.
    auto a = DH(c.id);
    auto b = DH(c.id);
    ASSERT_TRUE(a && b) << c.id;
    auto pa = (*a)->Generate();
    auto pb = (*b)->Generate();
    ASSERT_TRUE(pa && pb) << c.id;
    EXPECT_EQ(pa->size(), c.pub) << c.id;
    auto s = (*a)->ComputeSecret(*pb);
    ASSERT_TRUE(s) << c.id;
    EXPECT_EQ(s->size(), c.secret) << c.id;
    EXPECT_EQ(*s, *(*b)->ComputeSecret(*pa)) << c.id;
  }
  for (int id : {0, 1, 2, 5, 17, 18, 22, 30, 32}) {
    auto g = DH(id);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), fmt::format("transform: unsupported DH group {}", id));
  }
}

TEST(ESPCrypter, TableAndErrors) {
  // Both are as long as the longest key in the table; each case cuts the cipher key to keyBytes,
  // which makes the 35-octet cases one octet short.
  const Bytes key(36, 0x36), integKey(64, 0x64);
  struct Case {
    const char* name;
    int encr, bits, integ;
    size_t keyBytes;
    // Overhead is IV plus ICV: 8 + 16 = 24 for the AEADs, 16 + 12 = 28 for CBC with SHA1-96.
    size_t overhead, block;  // 0: error
    const char* err;
  };
  const Case kCases[] = {
      {"GCM-128", 20, 128, 0, 20, 24, 1, nullptr},
      {"GCM default, integrity ignored", 20, 0, 99, 36, 24, 1, nullptr},
      {"ChaCha20-Poly1305, key length ignored", 28, 64, 0, 36, 24, 1, nullptr},
      {"CBC-128 SHA1-96", 12, 128, 2, 16, 28, 16, nullptr},
      {"CBC-256 SHA2-256-128", 12, 256, 12, 32, 32, 16, nullptr},
      {"CBC SHA2-384-192", 12, 0, 13, 32, 40, 16, nullptr},
      {"CBC SHA2-512-256", 12, 0, 14, 32, 48, 16, nullptr},
      {"CBC without integrity", 12, 128, 0, 16, 0, 0, "transform: unsupported integrity 0"},
      {"CBC with unknown integrity", 12, 128, 5, 16, 0, 0, "transform: unsupported integrity 5"},
      {"CBC short key", 12, 256, 12, 16, 0, 0, "cryptoutil: CBC key too short"},
      {"GCM short key", 20, 256, 0, 35, 0, 0, "cryptoutil: GCM key too short (35, need 36)"},
      {"ChaCha short key", 28, 0, 0, 35, 0, 0, "cryptoutil: ChaCha20 key too short (35, need 36)"},
      {"unknown ENCR", 3, 0, 2, 36, 0, 0, "transform: unsupported ESP ENCR 3"},
  };
  for (const auto& c : kCases) {
    // In the case with integrity ID 99 the AEAD must still be built, as its branch does not look
    // at that argument.
    auto got = ESPCrypter(c.encr, c.bits, cryptoutil::ByteView(key).first(c.keyBytes), c.integ, integKey);
    if (c.err) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ((*got)->Overhead(), c.overhead) << c.name;
    EXPECT_EQ((*got)->BlockLen(), c.block) << c.name;
  }
}

// Two crypters built from the same keys, as the two ends of one SA direction.
TEST(ESPCrypter, EndsOfOneDirectionInteroperate) {
  // 36 octets satisfy the AEADs; CBC needs 32 and must accept the longer key.
  const Bytes key(36, 0x11), integKey(32, 0x22);
  for (int encr : {12, 20, 28}) {
    auto out = ESPCrypter(encr, 256, key, 12, integKey);
    auto in = ESPCrypter(encr, 256, key, 12, integKey);
    ASSERT_TRUE(out && in) << encr;
    // Laid out like an ESP header: SPI 1, then sequence number 1, four octets each.
    const Bytes aad{0, 0, 0, 1, 0, 0, 0, 1};
    // 64 octets are four AES blocks, so CBC can take the text without padding.
    Bytes plain(64, 0x42), wire, got;
    // Seal and Open return an error object, so false means success.
    ASSERT_FALSE((*out)->Seal(wire, aad, plain)) << encr;
    ASSERT_FALSE((*in)->Open(got, aad, wire)) << encr;
    EXPECT_EQ(got, plain) << encr;
  }
}

}  // namespace
}  // namespace kestrune::transform
