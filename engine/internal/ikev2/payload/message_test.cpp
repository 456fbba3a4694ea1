/*
 * Tests the IKE header, the payload chain, the Builder and the checks on payload types. Most parse
 * tests go through message(), which puts a header of the right length in front of a hand-written
 * or built chain, so that a failure comes from the chain and not from the length check. The
 * rejection table separates truncation errors from other length errors, since callers can match
 * the first kind with errors::Is. Parsed bodies are views, so tests that read them keep the
 * message buffer in a named variable.
 */
#include <gtest/gtest.h>

#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/testing_util.h"

namespace kestrune::payload {
namespace {

using testing::hex;

// An IKE header (RFC 7296 3.1) followed by the given chain; Length is set to fit.
Bytes message(PayloadType first, const Bytes& chain, size_t extraLen = 0) {
  Header h;
  h.InitiatorSPI = 0x0102030405060708;
  h.NextPayload = first;
  h.ExchangeType = ExchangeType::IKE_SA_INIT;
  h.Flags = kFlagInitiator;
  h.Length = static_cast<uint32_t>(kHeaderLen + chain.size() + extraLen);
  Bytes b = h.Marshal();
  b.insert(b.end(), chain.begin(), chain.end());
  return b;
}

// Every field except Version is set to a distinct value, so a swapped or shifted field shows in
// the octets. Length is 0x1234 although only 28 octets are given: ParseHeader does not compare the
// two.
TEST(Header, MarshalKnownAnswer) {
  Header h;
  h.InitiatorSPI = 0x0102030405060708;
  h.ResponderSPI = 0x1112131415161718;
  h.NextPayload = PayloadType::SK;
  h.ExchangeType = ExchangeType::IKE_AUTH;
  h.Flags = kFlagInitiator;
  h.MessageID = 1;
  h.Length = 0x1234;
  Bytes want = hex(
      "0102030405060708"  // Initiator SPI
      "1112131415161718"  // Responder SPI
      "2e"                // Next Payload: SK (46)
      "20"                // Version 2.0
      "23"                // Exchange Type: IKE_AUTH (35)
      "08"                // Flags: Initiator
      "00000001"          // Message ID
      "00001234");        // Length
  EXPECT_EQ(h.Marshal(), want);
  auto back = ParseHeader(want);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, h);
  EXPECT_FALSE(back->IsResponse());
}

// Patches the marshalled octets directly: offset 17 is the version and 19 the flags. Writing the
// response flag replaces the initiator flag set by message().
TEST(Header, IsResponseAndVersionNotChecked) {
  Bytes b = message(PayloadType::None, {});
  b[17] = 0x99;  // a version we would never send is still read
  b[19] = kFlagResponse;
  auto h = ParseHeader(b);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->IsResponse());
  EXPECT_EQ(h->Version, 0x99);
}

// Goes through the failures in the order the parser meets them: header size, header length, then
// payload headers and payload lengths. Where fewer octets are left than a header needs, the error
// is a truncation; a payload length that does not fit is a plain error with its own text.
TEST(ParseMessage, Rejections) {
  Bytes sa3 = message(PayloadType::SA, hex("00 00 0003"));        // SA length 3
  Bytes sa4pastEnd = message(PayloadType::KE, hex("00 00 0009 0000"));  // KE claims 9, 6 there
  Bytes headerOnlyButChain = message(PayloadType::Nonce, {});    // Nonce announced, nothing follows
  Bytes shortGeneric = message(PayloadType::Nonce, hex("2800"));  // 2 of 4 header octets
  // The first payload is a complete, empty Nonce of length 4 that announces type 0x29, Notify.
  // Only 2 of the 4 header octets for that Notify follow.
  Bytes secondShort = message(PayloadType::Nonce, hex("29 00 0004  0000"));  // Notify header cut
  Bytes len40 = message(PayloadType::None, Bytes(12, 0));
  // Offset 27 is the lowest octet of Length. The buffer has 28 + 12 = 40 octets, and the upper
  // three octets of the field are already zero.
  len40[27] = 36;  // header says 36, buffer is 40
  struct Case {
    const char* name;
    Bytes buf;
    bool truncated;
    std::string text;
  };
  const Case kCases[] = {
      {"empty", {}, true, ""},
      {"27 octets", Bytes(27, 0), true, ""},
      {"header length differs", len40, false, "payload: header length 36 != buffer length 40"},
      {"payload length 3", sa3, false, "payload: bad length 3 for SA"},
      {"payload past end", sa4pastEnd, false, "payload: bad length 9 for KE"},
      {"announced payload missing", headerOnlyButChain, true, ""},
      {"generic header cut", shortGeneric, true, ""},
      {"second payload header cut", secondShort, true, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto m = ParseMessage(c.buf);
    ASSERT_FALSE(m);
    // Compares the match with the flag in both directions, so a bad length reported as a
    // truncation also fails.
    EXPECT_EQ(errors::Is(m.error(), ErrTruncated), c.truncated) << m.error().message();
    if (c.truncated) {
      EXPECT_TRUE(m.error().message().starts_with("payload: buffer truncated")) << m.error().message();
    } else {
      EXPECT_EQ(m.error().message(), c.text);
    }
  }
}

TEST(ParseMessage, TruncationSaysWhatWasShort) {
  auto m = ParseMessage(Bytes(27, 0));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "payload: buffer truncated: IKE header needs 28 octets, 27 left");
  // With 2 octets left the walk fails on the announced payload, so the message names Nonce
  // although no complete header for it was read.
  m = ParseMessage(message(PayloadType::Nonce, hex("2800")));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "payload: buffer truncated: Nonce payload header needs 4 octets, 2 left");
}

// A Next Payload of 0 in the header means no chain at all: 28 octets are a complete message with
// an empty payload list.
TEST(ParseMessage, HeaderOnly) {
  auto m = ParseMessage(message(PayloadType::None, {}));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->Payloads.empty());
  EXPECT_EQ(m->Header.Length, 28u);
  EXPECT_FALSE(m->Find(PayloadType::SA));
}

// If the walk went on, the stray octets would be read as a payload header of length 0x0304, 772,
// with 5 octets left, and the parse would fail.
TEST(ParseMessage, ChainStopsAtNextPayloadZero) {
  // Nonce (2 octets) -> Notify (empty), Next 0, then 5 stray octets.
  Bytes buf = message(PayloadType::Nonce, hex("29 00 0006 abcd | 00 00 0004 | 0102030405"));
  auto m = ParseMessage(buf);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Payloads.size(), 2u);
  EXPECT_EQ(m->Payloads[0].Type, PayloadType::Nonce);
  // Length 6 covers the 4-octet header and 2 octets of body. The body starts at offset 32 in the
  // message, after 28 octets of IKE header and 4 of payload header.
  EXPECT_EQ(Bytes(m->Payloads[0].Body.begin(), m->Payloads[0].Body.end()), hex("abcd"));
  EXPECT_EQ(m->Payloads[1].Type, PayloadType::Notify);
  EXPECT_TRUE(m->Payloads[1].Body.empty());
  // Bodies point into the parsed buffer.
  EXPECT_EQ(m->Payloads[0].Body.data(), buf.data() + 32);
}

TEST(ParseMessage, SKEndsOuterChain) {
  // SK and SKF share the rule that their Next Payload belongs to the encrypted content, so both
  // run through the same octets.
  for (PayloadType enc : {PayloadType::SK, PayloadType::SKF}) {
    SCOPED_TRACE(String(enc));
    // VendorID -> SK whose Next Payload (IDi) names the first inner payload; the octets
    // after the SK payload would be a bad payload if they were followed.
    Bytes chain = hex("00 00 0005 77");
    // Patches the VendorID's Next Payload so that the chain leads to the type under test.
    chain[0] = static_cast<uint8_t>(enc);
    // 0x23 is 35, IDi. Length 8 covers the header and 4 octets of body. The 3 octets behind it are
    // too few for another header, so following the link would end in a truncation error.
    Bytes sk = hex("23 00 0008 deadbeef | 00 00 0001");
    chain.insert(chain.end(), sk.begin(), sk.end());
    const Bytes buf = message(PayloadType::VendorID, chain);
    auto m = ParseMessage(buf);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->Payloads.size(), 2u);
    EXPECT_EQ(m->Payloads[1].Type, enc);
    EXPECT_EQ(Bytes(m->Payloads[1].Body.begin(), m->Payloads[1].Body.end()), hex("deadbeef"));
  }
}

// Parsing must keep the payload and its flag: the refusal is the job of CheckCritical, which can
// only act on what ParseMessage hands over.
TEST(ParseMessage, UnknownCriticalPayloadKept) {
  const Bytes buf = message(PayloadType{200}, hex("00 80 0005 aa"));
  auto m = ParseMessage(buf);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Payloads.size(), 1u);
  EXPECT_EQ(m->Payloads[0].Type, PayloadType{200});
  EXPECT_TRUE(m->Payloads[0].Critical);
}

// Two Notify payloads with a Nonce between them show that Find takes the first and FindAll keeps
// the message order and skips other types.
TEST(Message, FindAndFindAll) {
  Builder b = NewBuilder();
  b.Add(PayloadType::Notify, false, hex("01"));
  b.Add(PayloadType::Nonce, false, hex("02"));
  b.Add(PayloadType::Notify, false, hex("03"));
  const Bytes buf = message(b.FirstType(), b.Bytes());  // bodies point into it
  auto m = ParseMessage(buf);
  ASSERT_TRUE(m) << m.error().message();
  auto n = m->Find(PayloadType::Notify);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Body[0], 0x01);
  auto all = m->FindAll(PayloadType::Notify);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Body[0], 0x03);
  // A missing type gives an empty vector from FindAll and nullopt from Find, not an error.
  EXPECT_TRUE(m->FindAll(PayloadType::SA).empty());
  EXPECT_FALSE(m->Find(PayloadType::SA));
}

// A new builder reports type None and no octets, which fits a message that consists of the header
// only. Each Add then has to fill in the Next Payload of the payload before it, and the last one
// stays 0.
TEST(Builder, LinksNextPayloads) {
  Builder b = NewBuilder();
  EXPECT_EQ(b.FirstType(), PayloadType::None);
  EXPECT_TRUE(b.Bytes().empty());
  b.Add(PayloadType::SA, false, hex("aa"));
  b.Add(PayloadType::KE, false, hex("bbbb"));
  b.Add(PayloadType::Nonce, false, {});
  EXPECT_EQ(b.FirstType(), PayloadType::SA);
  // The lengths include the 4-octet header: 5 for one octet of body, 6 for two, and 4 for the
  // empty Nonce.
  EXPECT_EQ(b.Bytes(), hex(
                           "22 00 0005 aa"    // SA, next KE (34)
                           "28 00 0006 bbbb"  // KE, next Nonce (40)
                           "00 00 0004"));    // Nonce, last
}

TEST(Builder, CriticalFlagAndRoundTrip) {
  Builder b = NewBuilder();
  b.Add(PayloadType::VendorID, true, hex("0102"));
  b.Add(PayloadType::EAP, false, hex("030405"));
  // Octet 1 of a payload holds the flags, with the critical flag as its top bit.
  EXPECT_EQ(b.Bytes()[1], 0x80);
  const Bytes buf = message(b.FirstType(), b.Bytes());  // bodies point into it
  auto m = ParseMessage(buf);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Payloads.size(), 2u);
  EXPECT_TRUE(m->Payloads[0].Critical);
  EXPECT_FALSE(m->Payloads[1].Critical);
  EXPECT_EQ(Bytes(m->Payloads[1].Body.begin(), m->Payloads[1].Body.end()), hex("030405"));
}

// Ties each numeric value to its name. The unknown values include 49, which lies in the gap
// between EAP (48) and SKF (53), and 38, which lies between two exchange types.
TEST(Enums, TextForms) {
  struct Case {
    uint8_t v;
    std::string_view text;
  };
  const Case kPayloads[] = {{0, "None"},       {33, "SA"},   {34, "KE"},    {35, "IDi"},     {36, "IDr"},
                            {37, "CERT"},      {38, "CERTREQ"}, {39, "AUTH"}, {40, "Nonce"}, {41, "Notify"},
                            {42, "Delete"},    {43, "VendorID"}, {44, "TSi"}, {45, "TSr"},   {46, "SK"},
                            {47, "CP"},        {48, "EAP"},  {53, "SKF"},   {1, "UNKNOWN_PAYLOAD"},
                            {49, "UNKNOWN_PAYLOAD"}, {255, "UNKNOWN_PAYLOAD"}};
  for (const Case& c : kPayloads) EXPECT_EQ(String(PayloadType{c.v}), c.text) << int(c.v);
  const Case kExchanges[] = {{34, "IKE_SA_INIT"}, {35, "IKE_AUTH"}, {36, "CREATE_CHILD_SA"},
                             {37, "INFORMATIONAL"}, {43, "IKE_INTERMEDIATE"}, {0, "UNKNOWN_EXCHANGE"},
                             {38, "UNKNOWN_EXCHANGE"}};
  for (const Case& c : kExchanges) EXPECT_EQ(String(ExchangeType{c.v}), c.text) << int(c.v);
  // Formatting the enums with {} has to give the same names, as the chain parser's error texts
  // depend on it.
  EXPECT_EQ(fmt::format("{} {}", PayloadType::TSi, ExchangeType::IKE_AUTH), "TSi IKE_AUTH");
}

TEST(Critical, UnknownCriticalPayloadsAreRefused) {
  struct Case {
    const char* name;
    std::vector<RawPayload> payloads;
    const char* want;  // "" = accepted
  };
  // The payloads are built by hand with empty bodies, because the check looks only at type and
  // flag. With two offenders the first one is named, and an empty list is accepted.
  const Case kCases[] = {
      {"known critical", {{PayloadType::SA, true, {}}, {PayloadType::Notify, true, {}}}, ""},
      {"unknown, not critical", {{PayloadType{49}, false, {}}, {PayloadType{200}, false, {}}}, ""},
      {"unknown critical after known", {{PayloadType::IDr, false, {}}, {PayloadType{49}, true, {}}},
       "payload: unsupported payload type 49 is marked critical"},
      {"first of two", {{PayloadType{200}, true, {}}, {PayloadType{49}, true, {}}},
       "payload: unsupported payload type 200 is marked critical"},
      // None names no payload, so it is not known either.
      {"type 0 critical", {{PayloadType::None, true, {}}}, "payload: unsupported payload type 0 is marked critical"},
      {"empty", {}, ""},
  };
  for (const Case& c : kCases) {
    base::Error e = CheckCritical(c.payloads);
    EXPECT_EQ(e ? e.message() : "", c.want) << c.name;
  }
  // Known is also checked directly on both sides of a boundary: 53 is SKF, and 52 has no name.
  EXPECT_TRUE(Known(PayloadType::SKF));
  EXPECT_FALSE(Known(PayloadType{52}));
}

}  // namespace
}  // namespace kestrune::payload
