/*
 * Pins the Notify and Delete codecs to exact wire octets, then checks what they refuse and how the
 * list queries choose. Known answers are written as hex, so a mistake made alike in marshalling
 * and parsing still shows. The rejection tests run tables of short bodies and require an error
 * that wraps ErrTruncated, while the query test builds one payload list whose order and contents
 * decide each expected result. The tests share no state.
 */
#include <gtest/gtest.h>

#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/testing_util.h"

namespace kestrune::payload {
namespace {

using testing::hex;

TEST(Notify, KnownAnswerAndRoundTrip) {
  // INVALID_KE_PAYLOAD without SPI, data = group 19 (RFC 7296 1.2).
  EXPECT_EQ(MarshalNotify(ProtocolID{0}, NotifyType::INVALID_KE_PAYLOAD, {}, hex("0013")),
            hex("00 00 0011 0013"));
  // REKEY_SA for an ESP SPI, no data.
  Bytes rekey = MarshalNotify(ProtocolID::ESP, NotifyType::REKEY_SA, hex("c0ffee01"), {});
  // 0x4009 is 16393, REKEY_SA, in big-endian order; the 04 before it is the SPI length taken from
  // the span.
  EXPECT_EQ(rekey, hex("03 04 4009 c0ffee01"));
  auto n = ParseNotify(rekey);
  // ASSERT rather than EXPECT: the lines below dereference the result, so the test must stop here
  // if parsing failed.
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->Protocol, ProtocolID::ESP);
  EXPECT_EQ(n->Type, NotifyType::REKEY_SA);
  EXPECT_EQ(n->SPI, hex("c0ffee01"));
  EXPECT_TRUE(n->Data.empty());

  // With SPI size 0 the data starts right after the prefix, so all five octets must land in Data
  // and none in SPI.
  auto cookie = ParseNotify(MarshalNotify(ProtocolID{0}, NotifyType::COOKIE, {}, hex("0102030405")));
  ASSERT_TRUE(cookie);
  EXPECT_TRUE(cookie->SPI.empty());
  EXPECT_EQ(cookie->Data, hex("0102030405"));
}

TEST(Notify, Rejections) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // The first two rows fail the prefix check. The third has a whole prefix but announces a 4-octet
  // SPI, so it needs 8 octets and has 6.
  const Case kCases[] = {
      {"empty", {}},
      {"3 octets", hex("000040")},
      {"SPI size 4, 6 octets", hex("03 04 4009 c0ff")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto n = ParseNotify(c.body);
    ASSERT_FALSE(n);
    EXPECT_TRUE(errors::Is(n.error(), ErrTruncated)) << n.error().message();
  }
}

TEST(Notify, IsError) {
  struct Case {
    uint16_t v;
    bool err;
  };
  // The rows sit on both edges of the error range: 0 and 1 below, 16383 and 16384 above, plus the
  // largest 16-bit value.
  const Case kCases[] = {{0, false}, {1, true}, {24, true}, {16383, true}, {16384, false}, {65535, false}};
  for (const Case& c : kCases) EXPECT_EQ(IsError(NotifyType{c.v}), c.err) << c.v;
}

TEST(Notify, Queries) {
  // 0x0018 is 24, an error type, so a query that trusted the type without a full parse would
  // report it.
  const Bytes broken = hex("03 04 0018 c0ff");  // AUTHENTICATION_FAILED with a cut SPI
  const Bytes status = MarshalNotify(ProtocolID{0}, NotifyType::MOBIKE_SUPPORTED, {}, {});
  const Bytes natSrc1 = MarshalNotify(ProtocolID{0}, NotifyType::NAT_DETECTION_SOURCE_IP, {}, hex("01"));
  const Bytes natSrc2 = MarshalNotify(ProtocolID{0}, NotifyType::NAT_DETECTION_SOURCE_IP, {}, hex("02"));
  const Bytes tsUnacceptable = MarshalNotify(ProtocolID{0}, NotifyType::TS_UNACCEPTABLE, {}, {});
  // A non-Notify payload whose body happens to look like an error notify.
  const Bytes lookalike = MarshalNotify(ProtocolID{0}, NotifyType::NO_PROPOSAL_CHOSEN, {}, {});
  // Order matters: the lookalike and the broken notify come before the real matches, the two NAT
  // notifies differ only in data, and the one valid error is last.
  const std::vector<RawPayload> payloads = {
      {PayloadType::VendorID, false, lookalike}, {PayloadType::Notify, false, broken},
      {PayloadType::Notify, false, status},      {PayloadType::Notify, false, natSrc1},
      {PayloadType::Notify, false, natSrc2},     {PayloadType::Notify, false, tsUnacceptable},
  };

  auto nat = FindNotify(payloads, NotifyType::NAT_DETECTION_SOURCE_IP);
  ASSERT_TRUE(nat);
  // Data 01 rather than 02 shows that the earlier of two matching notifies wins.
  EXPECT_EQ(nat->Data, hex("01"));
  EXPECT_FALSE(FindNotify(payloads, NotifyType::AUTHENTICATION_FAILED));  // only the broken one
  EXPECT_FALSE(FindNotify(payloads, NotifyType::NO_PROPOSAL_CHOSEN));     // not a Notify payload
  EXPECT_EQ(FindErrorNotify(payloads), NotifyType::TS_UNACCEPTABLE);
  // The first five entries leave out TS_UNACCEPTABLE, so what remains is a non-Notify payload, a
  // broken notify and status types, none of which counts as an error.
  EXPECT_EQ(FindErrorNotify(std::span(payloads).first(5)), NotifyType{0});
  EXPECT_EQ(FindErrorNotify({}), NotifyType{0});
}

TEST(Delete, KnownAnswersAndRoundTrip) {
  const std::vector<Bytes> spis = {hex("c0ffee01"), hex("c0ffee02")};
  Bytes esp = MarshalDelete(ProtocolID::ESP, 4, spis);
  EXPECT_EQ(esp, hex("03 04 0002 c0ffee01 c0ffee02"));
  auto d = ParseDelete(esp);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Protocol, ProtocolID::ESP);
  EXPECT_EQ(d->SPISize, 4);
  EXPECT_EQ(d->SPIs, spis);

  Bytes ike = MarshalDelete(ProtocolID::IKE, 0, {});
  // Deleting the IKE SA takes the bare prefix: SPI size 0 and count 0.
  EXPECT_EQ(ike, hex("01 00 0000"));
  d = ParseDelete(ike);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Protocol, ProtocolID::IKE);
  EXPECT_TRUE(d->SPIs.empty());

  // A count of zero-size SPIs is not expanded.
  d = ParseDelete(hex("01 00 ffff"));
  // The body announces 65535 SPIs of size 0, which must parse as a success with an empty list
  // rather than fail or allocate.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->SPISize, 0);
  EXPECT_TRUE(d->SPIs.empty());
}

TEST(Delete, Rejections) {
  struct Case {
    const char* name;
    Bytes body;
  };
  // The second row needs 4 + 2 * 4 = 12 octets and has 11. The third needs 262144 and has 8, so it
  // must fail on the size check rather than reach the reserve.
  const Case kCases[] = {
      {"3 octets", hex("030400")},
      {"second SPI cut", hex("03 04 0002 c0ffee01 c0ffee")},
      {"huge count", hex("03 04 ffff c0ffee01")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto d = ParseDelete(c.body);
    ASSERT_FALSE(d);
    EXPECT_TRUE(errors::Is(d.error(), ErrTruncated)) << d.error().message();
  }
}

TEST(Notify, TypeNames) {
  struct Case {
    uint16_t v;
    const char* text;
  };
  // The last two rows, 0 and 12345, have no name and must show their number in decimal.
  const Case kCases[] = {
      {24, "AUTHENTICATION_FAILED"}, {14, "NO_PROPOSAL_CHOSEN"}, {1, "UNSUPPORTED_CRITICAL_PAYLOAD"},
      {38, "TS_UNACCEPTABLE"},       {16393, "REKEY_SA"},        {16442, "USE_AGGFRAG"},
      {0, "notify type 0"},          {12345, "notify type 12345"},
  };
  for (const Case& c : kCases) EXPECT_EQ(String(NotifyType{c.v}), c.text) << c.v;
  // Goes through the fmt formatter in payload.h, which must give the same text as String.
  EXPECT_EQ(fmt::format("{}", NotifyType::INVALID_KE_PAYLOAD), "INVALID_KE_PAYLOAD");
}

}  // namespace
}  // namespace kestrune::payload
