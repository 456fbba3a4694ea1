/*
 * Checks the SA codec from three sides: one body compared octet by octet, a varied list sent
 * through both directions, and tables of hand-written bodies that the parser must accept or
 * refuse. The hand-written bodies cover input that the marshaller does not produce, such as TLV
 * attributes and lengths that contradict each other. Refusals are told apart by kind, since short
 * input must wrap ErrTruncated while a contradictory length must give an exact message.
 */
#include <gtest/gtest.h>

#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/testing_util.h"

namespace kestrune::payload {
namespace {

using testing::hex;

TEST(MarshalSA, KnownAnswer) {
  const Proposal kIKE{1, ProtocolID::IKE, {}, {{TransformType::ENCR, 20, 256}, {TransformType::PRF, 5, 0}}};
  Bytes want = hex(
      "00 00 001c 01 01 00 02"  // last proposal, length 28, #1, IKE, no SPI, 2 transforms
      "03 00 000c 01 00 0014"   // more transforms, length 12, ENCR, AES-GCM-16 (20)
      "   800e 0100"            //   Key Length (TV, type 14) = 256
      "00 00 0008 02 00 0005"); // last transform, length 8, PRF, HMAC-SHA2-256 (5)
  // The span covers the single proposal by address and count 1, so it is also the last one and its
  // first octet is 0.
  EXPECT_EQ(MarshalSA({&kIKE, 1}), want);
}

TEST(SA, RoundTrip) {
  // The list mixes a 4-octet SPI with none, transforms with and without a key length, an ID of 0
  // and a proposal with no transforms, so each optional part is exercised both ways.
  const std::vector<Proposal> kProposals = {
      {1, ProtocolID::ESP, hex("c0ffee01"),
       {{TransformType::ENCR, 12, 128}, {TransformType::INTEG, 12, 0}, {TransformType::ESN, 0, 0}}},
      {2, ProtocolID::IKE, {},
       {{TransformType::ENCR, 20, 256}, {TransformType::PRF, 7, 0}, {TransformType::DH, 31, 0},
        {TransformType::ADDKE1, 36, 0}}},
      {3, ProtocolID::ESP, hex("01020304"), {}},
  };
  Bytes wire = MarshalSA(kProposals);
  EXPECT_EQ(wire[0], 2);  // more proposals follow the first
  auto back = ParseSA(wire);
  ASSERT_TRUE(back) << back.error().message();
  // Compares every field through the defaulted operators, so a KeyLen of 0 must come back as 0
  // too.
  EXPECT_EQ(*back, kProposals);
}

TEST(ParseSA, Accepts) {
  struct Case {
    const char* name;
    Bytes body;
    std::vector<Proposal> want;
  };
  // In the second TLV row the transform length is 8 + 6 + 4 = 18 (0x12), and 0x00c0 gives 192 only
  // if the walk steps over the 2-octet value exactly. In the last row the proposal's 20 octets
  // hold one 8-octet transform and 4 spare octets.
  const Case kCases[] = {
      {"empty body", {}, {}},
      {"TLV attribute skipped",
       hex("00 00 0014 01 01 00 01"
           "00 00 000c 01 00 000c  0011 0000"),  // TLV type 17, empty value
       {{1, ProtocolID::IKE, {}, {{TransformType::ENCR, 12, 0}}}}},
      {"TLV with value skipped, then Key Length",
       hex("00 00 001a 01 01 00 01"
           "00 00 0012 01 00 000c  0011 0002 ffff  800e 00c0"),
       {{1, ProtocolID::IKE, {}, {{TransformType::ENCR, 12, 192}}}}},
      {"other TV attribute ignored",
       hex("00 00 0014 01 01 00 01"
           "00 00 000c 01 00 000c  8001 0100"),
       {{1, ProtocolID::IKE, {}, {{TransformType::ENCR, 12, 0}}}}},
      {"octets after counted transforms ignored",
       hex("00 00 0014 07 03 00 01"
           "00 00 0008 03 00 000c  ffffffff"),
       {{7, ProtocolID::ESP, {}, {{TransformType::INTEG, 12, 0}}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSA(c.body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseSA, Rejections) {
  struct Case {
    const char* name;
    Bytes body;
    std::string text;  // empty: wraps ErrTruncated
  };
  // The SPI row needs 8 + 4 = 12 octets in a proposal of 10. In the "transform past proposal" row
  // the body does hold all 12 transform octets, but the proposal ends after 8 of them, so the
  // proposal's limit must apply. The last row has a valid first proposal, yet the whole parse must
  // fail.
  const Case kCases[] = {
      {"proposal header cut", hex("00 00 0008 01 01 00"), ""},
      {"proposal length 7", hex("00 00 0007 01 01 00 00"), "payload: bad proposal length 7"},
      {"proposal past end", hex("00 00 0010 01 01 00 00  00"), "payload: bad proposal length 16"},
      {"SPI larger than proposal", hex("00 00 000a 01 03 04 00  0102"), ""},
      {"fewer transforms than counted", hex("00 00 0010 01 01 00 02  00 00 0008 01 00 000c"), ""},
      {"transform length 7", hex("00 00 0010 01 01 00 01  00 00 0007 01 00 000c"),
       "payload: bad transform length 7"},
      {"transform past proposal", hex("00 00 0010 01 01 00 01  00 00 000c 01 00 000c  800e0080"),
       "payload: bad transform length 12"},
      {"attribute cut", hex("00 00 0012 01 01 00 01  00 00 000a 01 00 000c  800e"), ""},
      {"second proposal bad", hex("02 00 0008 01 01 00 00  00 00 0003 02 01 00 00"),
       "payload: bad proposal length 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSA(c.body);
    ASSERT_FALSE(got);
    // An empty text selects the check on the wrapped error, so those rows do not depend on the
    // message wording.
    if (c.text.empty()) {
      EXPECT_TRUE(errors::Is(got.error(), ErrTruncated)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.text);
    }
  }
}

}  // namespace
}  // namespace kestrune::payload
