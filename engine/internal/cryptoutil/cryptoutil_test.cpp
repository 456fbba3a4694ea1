/*
 * Checks the shared helpers: secret comparison, the choice of an AES key length, the fixed error
 * values and the two random sources. The first three tests walk tables of inputs and expected
 * results. The random sources have no expected value, so they are judged by whether separate draws
 * differ.
 */
#include "engine/internal/cryptoutil/cryptoutil.h"

#include <gtest/gtest.h>

#include "engine/internal/cryptoutil/testutil.h"

namespace kestrune::cryptoutil {
namespace {

using testing::hex;

TEST(SecretEqual, ComparesWholeStrings) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  const Case kCases[] = {
      {"", "", true},
      {"00", "00", true},
      {"0011223344", "0011223344", true},
      {"0011223344", "0011223345", false},  // last octet differs
      {"8011223344", "0011223344", false},  // first octet, top bit
      {"00112233", "0011223344", false},    // prefix is not equal
      {"00", "", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(SecretEqual(hex(c.a), hex(c.b)), c.want) << c.a << " vs " << c.b;
  }
}

TEST(AESKeyLen, FollowsKeyLengthAttribute) {
  struct Case {
    int bits;
    size_t want;  // 0: error
  };
  // The length is bits / 8 in integer division, so 7 and -1 both give 0 and fall back to 32, while
  // 135 still gives 16. 136 gives 17 and 264 gives 33, which are not AES key sizes.
  const Case kCases[] = {
      {0, 32}, {7, 32}, {-1, 32}, {128, 16}, {135, 16}, {192, 24}, {256, 32},
      {64, 0}, {136, 0}, {512, 0}, {264, 0},
  };
  for (const auto& c : kCases) {
    auto got = aesKeyLen(c.bits);
    if (c.want == 0) {
      ASSERT_FALSE(got) << c.bits;
      EXPECT_EQ(got.error().message(), fmt::format("cryptoutil: bad AES key length {} bits", c.bits));
    } else {
      ASSERT_TRUE(got) << c.bits;
      EXPECT_EQ(*got, c.want) << c.bits;
    }
  }
}

TEST(Sentinels, CarryTheirTexts) {
  struct Case {
    const base::Error* err;
    const char* text;
  };
  const Case kCases[] = {
      {&ErrAEADPayloadTooShort, "cryptoutil: AEAD payload too short"},
      {&ErrESPAEADAuthFailed, "cryptoutil: ESP AEAD authentication failed"},
      {&ErrESPAEADIVExhausted, "cryptoutil: ESP AEAD IV space exhausted; rekey required"},
      {&ErrCBCPayloadTooShort, "cryptoutil: CBC payload too short"},
      {&ErrESPIntegrityCheckFailed, "cryptoutil: ESP integrity check failed"},
      {&ErrCBCCiphertextNotAligned, "cryptoutil: CBC ciphertext not block-aligned"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.err->message(), c.text);
    // Identity, not text: an error with the same words is a different error.
    EXPECT_FALSE(errors::Is(base::Error::New(c.text), *c.err));
    // Wrapping keeps the identity, so context added around a sentinel does not hide it from
    // errors::Is.
    EXPECT_TRUE(errors::Is(base::Errorf("esp: {}", base::wrap(*c.err)), *c.err));
  }
}

TEST(RandomBytes, FillsAndDiffers) {
  Bytes a(32), b(32), c(16), d(16);
  randomBytes(a);
  randomBytes(b);
  ivBytes(c);
  ivBytes(d);
  // Two independent draws are equal with a chance of 2^-256 for 32 octets and 2^-128 for 16, so a
  // failure here points at the source and not at bad luck.
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);
  EXPECT_NE(a, Bytes(32));
}

}  // namespace
}  // namespace kestrune::cryptoutil
