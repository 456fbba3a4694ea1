/*
 * Checks the simple payload bodies in both directions: fixed octet strings pin the wire layout,
 * and marshal-then-parse runs confirm that fields and data survive. Further tests cover what
 * parsing tolerates (reserved octets with any value) and what it refuses (bodies shorter than
 * their prefix). The nonce limits are tested apart from nonce parsing, since CheckNonce is a
 * separate step. Error texts are compared in full, so rewording an error means changing these
 * tables.
 */
#include <gtest/gtest.h>

#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/testing_util.h"

namespace kestrune::payload {
namespace {

using testing::hex;

TEST(Bodies, KnownAnswersAndRoundTrips) {
  Bytes data = hex("0a0b0c");
  EXPECT_EQ(MarshalKE(31, data), hex("001f 0000 0a0b0c"));  // group 31 (Curve25519), reserved
  EXPECT_EQ(MarshalID(IDType::ID_FQDN, data), hex("02 000000 0a0b0c"));
  EXPECT_EQ(MarshalAuth(AuthMethod::SHARED_KEY_MIC, data), hex("02 000000 0a0b0c"));
  EXPECT_EQ(MarshalCert(CertEncoding::X509_CERT_SIGNATURE, data), hex("04 0a0b0c"));
  EXPECT_EQ(MarshalCertReq(CertEncoding::X509_CERT_SIGNATURE, data), hex("04 0a0b0c"));
  EXPECT_EQ(MarshalNonce(data), data);

  // The empty data makes bodies of just the prefix, 4 octets or 1 for CERT, which are the shortest
  // that parse.
  for (const Bytes& d : {Bytes{}, data}) {
    // The two octets of 0x1234 differ, so swapping them on either side alone would show.
    auto ke = ParseKE(MarshalKE(0x1234, d));
    ASSERT_TRUE(ke);
    EXPECT_EQ(ke->Group, 0x1234);
    EXPECT_EQ(ke->Data, d);
    auto id = ParseID(MarshalID(IDType::ID_IPV6_ADDR, d));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->Type, IDType::ID_IPV6_ADDR);
    EXPECT_EQ(id->Data, d);
    auto auth = ParseAuth(MarshalAuth(AuthMethod::DIGITAL_SIGNATURE, d));
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->Method, AuthMethod::DIGITAL_SIGNATURE);
    EXPECT_EQ(auth->Data, d);
    auto cert = ParseCert(MarshalCert(CertEncoding::X509_CERT_SIGNATURE, d));
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->Encoding, CertEncoding::X509_CERT_SIGNATURE);
    EXPECT_EQ(cert->Data, d);
    EXPECT_EQ(ParseNonce(MarshalNonce(d)), d);
  }
}

TEST(Bodies, ReservedOctetsIgnoredOnRead) {
  // The three reserved octets are all ones here and must neither fail the parse nor leak into the
  // data.
  auto id = ParseID(hex("01 ffffff c0000201"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Data, hex("c0000201"));
}

TEST(Bodies, ShortBodiesRejected) {
  struct Case {
    const char* name;
    base::Error err;
    std::string text;
  };
  // Three octets are one short of the 4-octet prefix. CERT needs only one octet, so its case uses
  // an empty body.
  const Bytes three = hex("000102");
  const Case kCases[] = {
      {"KE", ParseKE(three).error(), "payload: buffer truncated: KE body needs 4 octets, 3 left"},
      {"ID", ParseID(three).error(), "payload: buffer truncated: ID body needs 4 octets, 3 left"},
      {"AUTH", ParseAuth(three).error(), "payload: buffer truncated: AUTH body needs 4 octets, 3 left"},
      {"CERT", ParseCert({}).error(), "payload: buffer truncated: CERT body needs 1 octets, 0 left"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(errors::Is(c.err, ErrTruncated));
    EXPECT_EQ(c.err.message(), c.text);
  }
}

TEST(Nonce, LengthsRFC7296Allows) {
  struct Case {
    size_t len;
    const char* want;  // "" = accepted
  };
  // Takes both limits and the lengths just outside them, so an off-by-one in either comparison
  // fails a case.
  const Case kCases[] = {
      {0, "payload: nonce of 0 octets, not 16 to 256"},
      {15, "payload: nonce of 15 octets, not 16 to 256"},
      {16, ""},
      {32, ""},
      {256, ""},
      {257, "payload: nonce of 257 octets, not 16 to 256"},
  };
  for (const Case& c : kCases) {
    base::Error e = CheckNonce(Bytes(c.len, 0x5a));
    // An empty error stands for acceptance and is mapped to the empty string, so one comparison
    // serves both outcomes.
    EXPECT_EQ(e ? e.message() : "", c.want) << c.len;
  }
}

}  // namespace
}  // namespace kestrune::payload
