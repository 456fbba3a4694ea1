/*
 * Checks the HMAC-based PRF, its prf+ expansion, the truncated integrity MAC and the reusable
 * keyed HMAC object against fixed answers and against each other. Messages and keys go in as
 * octets, and results are mostly turned into hex text and compared with the expected string. Other
 * tests need no published value: they compare two ways of reaching the same octets, or probe a
 * limit such as the one-octet block counter. The tests share only constant messages, so they can
 * run in any order.
 */
#include "engine/internal/cryptoutil/hmac.h"

#include <gtest/gtest.h>

#include "engine/internal/cryptoutil/testutil.h"

namespace kestrune::cryptoutil {
namespace {

using testing::bytesOf;
using testing::concat;
using testing::hex;
using testing::toHex;

const std::string kHiThere = "Hi There";
const std::string kJefeData = "what do ya want for nothing?";
// Shared by the two cases with a 131-octet key, which exceeds both the 64-octet SHA-256 block and
// the 128-octet SHA-512 block, so both take the path that hashes the key first.
const std::string kLargeKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";

// RFC 4231 section 4 (HMAC-SHA-256/384/512) and RFC 2202 section 3 (HMAC-SHA-1).
TEST(PRF, ApplyMatchesPublishedHMACVectors) {
  struct Case {
    const char* name;
    Hash hash;
    Bytes key;
    Bytes data;
    // Must be lower-case hex without separators, since it is compared as text with the output of
    // toHex.
    const char* want;
  };
  const Case kCases[] = {
      {"4231 TC1 SHA-256", Hash::SHA256, Bytes(20, 0x0b), bytesOf(kHiThere),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"4231 TC1 SHA-384", Hash::SHA384, Bytes(20, 0x0b), bytesOf(kHiThere),
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59c"
       "faea9ea9076ede7f4af152e8b2fa9cb6"},
      {"4231 TC1 SHA-512", Hash::SHA512, Bytes(20, 0x0b), bytesOf(kHiThere),
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
       "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
      {"4231 TC2 SHA-256 (short key)", Hash::SHA256, bytesOf("Jefe"), bytesOf(kJefeData),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"4231 TC2 SHA-384", Hash::SHA384, bytesOf("Jefe"), bytesOf(kJefeData),
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e"
       "8e2240ca5e69e2c78b3239ecfab21649"},
      {"4231 TC2 SHA-512", Hash::SHA512, bytesOf("Jefe"), bytesOf(kJefeData),
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
       "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {"4231 TC3 SHA-256 (50 x 0xdd)", Hash::SHA256, Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4231 TC6 SHA-256 (131-octet key is hashed first)", Hash::SHA256, Bytes(131, 0xaa), bytesOf(kLargeKeyData),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"4231 TC6 SHA-512", Hash::SHA512, Bytes(131, 0xaa), bytesOf(kLargeKeyData),
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
       "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
      {"2202 TC1 SHA-1", Hash::SHA1, Bytes(20, 0x0b), bytesOf(kHiThere), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"2202 TC2 SHA-1", Hash::SHA1, bytesOf("Jefe"), bytesOf(kJefeData), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
  };
  for (const auto& c : kCases) {
    PRF prf = NewHMACPRF(c.hash);
    auto got = prf.Apply(c.key, c.data);
    // Ends the whole test on failure, because the next lines dereference the result; later cases
    // then do not run.
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(toHex(*got), c.want) << c.name;
    // The digest comparison already fixes the length; this ties Size() to what Apply really
    // returns.
    EXPECT_EQ(got->size(), prf.Size()) << c.name;
  }
}

TEST(PRF, SizesFollowTheHash) {
  struct Case {
    Hash hash;
    size_t size;
  };
  // The preferred key length is expected to equal the output size, e.g. 48 for SHA-384, not the
  // hash's block size.
  for (const auto& c : {Case{Hash::SHA1, 20}, Case{Hash::SHA256, 32}, Case{Hash::SHA384, 48}, Case{Hash::SHA512, 64}}) {
    PRF p = NewHMACPRF(c.hash);
    EXPECT_EQ(p.Size(), c.size);
    EXPECT_EQ(p.PreferredKeyLen(), c.size);
  }
}

// Expected streams computed offline with Python's hmac module, following RFC 7296 2.13
// literally: T1 = prf(K, S | 0x01), Tn = prf(K, Tn-1 | S | n).
TEST(PRF, PlusMatchesIndependentComputation) {
  const Bytes key = hex("0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20");
  const Bytes seed = bytesOf("Ni | Nr | SPIi | SPIr");
  struct Case {
    Hash hash;
    // Octets taken from the front of the 32-octet key below; the SHA-1 case uses just the first
    // 20.
    size_t keyLen;
    // Covers cut and whole final blocks: 80 = 2 x 32 + 16, 100 = 5 x 20 exactly, 130 = 2 x 64 + 2.
    size_t length;
    const char* want;
  };
  const Case kCases[] = {
      {Hash::SHA256, 32, 80,
       "c9b399233f1d8db4ffa8730082060a56ed8db5a0b0dcad2fc31c2e583fbd83dd"
       "7f0cdbf674e3de22f6dfaaf5a16fae61967cfb7e081594a6534fcc4d48423884"
       "132dbc0ca8a5b495a15b65db924be5a9"},
      {Hash::SHA1, 20, 100,
       "2aa54349acf9f083f6309732a2f65eb1329235172bac1116a3b6e89b240ffdad"
       "71521399447a984a0ceb9b38770ed266a9a2e36f94902f484989588316acb383"
       "c7389981c1d52ff7f518e43811fa0fabb1b64b9b9bd45b489277e3c496fb6786"
       "e7cf0b12"},
      {Hash::SHA512, 32, 130,
       "7a8e989b0de3f4ee64d044b2f5237730aa092e65d1ef7f6fbf937b84d92c1197"
       "3ea25760939786d0b7605f0e3f69e7f133166a1d9c7c21348a2e0361095e97d7"
       "786fcd837b91bfb66e3f3d021c1ff3c5d6131ab99800c4ead4b02c7fe6b0c815"
       "043de2924e6b9aad6fd839f62bf9a554c985d8ac0198e4e5dc7a032199cc51c7"
       "69f6"},
  };
  for (const auto& c : kCases) {
    auto got = NewHMACPRF(c.hash).Plus(ByteView(key).first(c.keyLen), seed, c.length);
    ASSERT_TRUE(got);
    // The length labels a failure, as it differs in each case.
    EXPECT_EQ(toHex(*got), c.want) << c.length;
  }
}

// prf+ with SHA-256 and 80 octets is T1 | T2 | first 16 octets of T3, rebuilt here from
// single PRF applications.
TEST(PRF, PlusIsChainedApplications) {
  PRF prf = NewHMACPRF(Hash::SHA256);
  const Bytes key = bytesOf("key");
  const Bytes seed = bytesOf("seed");
  const Bytes one{1}, two{2}, three{3};
  // The first block has no predecessor, so its input is only the seed and the counter.
  Bytes t1 = *prf.Apply(key, concat({seed, one}));
  Bytes t2 = *prf.Apply(key, concat({t1, seed, two}));
  Bytes t3 = *prf.Apply(key, concat({t2, seed, three}));
  Bytes want = concat({t1, t2, ByteView(t3).first(16)});
  auto got = prf.Plus(key, seed, 80);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
  // Shorter requests are prefixes of longer ones.
  EXPECT_EQ(*prf.Plus(key, seed, 20), Bytes(want.begin(), want.begin() + 20));
  // A zero length is a valid request that yields an empty result, not an error.
  EXPECT_TRUE(prf.Plus(key, seed, 0)->empty());
}

TEST(PRF, PlusRefusesToWrapTheOctetCounter) {
  PRF prf = NewHMACPRF(Hash::SHA1);
  // 255 x 20 = 5100 octets is the largest SHA-1 output and must still succeed.
  EXPECT_TRUE(prf.Plus(Bytes{1}, Bytes{2}, 255 * 20));
  // One octet more would need block 256, whose number no longer fits the counter octet.
  auto over = prf.Plus(Bytes{1}, Bytes{2}, 255 * 20 + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "cryptoutil: prf+ length 5101 exceeds 255 blocks");
}

TEST(PRF, EmptyKeyIsZeroPadded) {
  // RFC 2104: a short key is padded with zeros to the block length, so "" and 0x00 agree.
  PRF prf = NewHMACPRF(Hash::SHA256);
  auto a = prf.Apply(Bytes{}, bytesOf("x"));
  auto b = prf.Apply(Bytes{0}, bytesOf("x"));
  // Both results must hold values before either is dereferenced.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

TEST(Integrity, SumIsTruncatedHMAC) {
  // RFC 4231 TC5: HMAC-SHA-256 truncated to 128 bits.
  Integrity sha256_128 = NewHMACIntegrity(Hash::SHA256, 32, 16);
  // The key has 20 octets although KeyLen is 32: the expected MAC belongs to the key exactly as
  // passed, so Sum must not pad or cut it to KeyLen.
  auto got = sha256_128.Sum(Bytes(20, 0x0c), bytesOf("Test With Truncation"));
  ASSERT_TRUE(got);
  EXPECT_EQ(toHex(*got), "a3b6167473100ee06e0c796c2955552b");

  // HMAC-SHA1-96 is the first 12 octets of RFC 2202 TC2.
  Integrity sha1_96 = NewHMACIntegrity(Hash::SHA1, 20, 12);
  EXPECT_EQ(toHex(*sha1_96.Sum(bytesOf("Jefe"), bytesOf(kJefeData))), "effcdf6ae5eb2fa2d27416d5");
  EXPECT_EQ(sha1_96.KeyLen(), 20u);
  EXPECT_EQ(sha1_96.ICVLen(), 12u);

  // Parts are summed as their concatenation.
  auto parts = sha256_128.Sum(Bytes(20, 0x0c), {bytesOf("Test With "), bytesOf("Truncation")});
  // The single-buffer result was matched to the vector above, so equality checks the multi-part
  // overload too.
  EXPECT_EQ(*parts, *got);
}

TEST(HMAC, ResetKeepsTheKey) {
  auto m = HMAC::New(Hash::SHA256, bytesOf("Jefe"));
  ASSERT_TRUE(m);
  // The first pass also shows that Reset on a fresh object is harmless; later passes fail if Reset
  // loses the key or keeps earlier message data.
  for (int i = 0; i < 3; ++i) {
    (*m)->Reset();
    (*m)->Write(bytesOf("what do ya want "));
    (*m)->Write(bytesOf("for nothing?"));
    // Sum returns a view that ends with the next Reset, so it is converted to text within the same
    // pass.
    EXPECT_EQ(toHex((*m)->Sum()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  }
}

}  // namespace
}  // namespace kestrune::cryptoutil
