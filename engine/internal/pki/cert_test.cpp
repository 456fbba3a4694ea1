#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/file.h"
#include "engine/internal/pki/pki.h"
#include "engine/internal/pki/testdata_test.h"

namespace kestrune::pki {
namespace {

using testing::at;
using testing::cert;
using testing::fixture;
using testing::tlv;

TEST(Certificate, FieldsOfALeafAndItsIssuer) {
  CertPtr leaf = cert("rsa-leaf.crt");
  CertPtr inter = cert("rsa-inter.crt");
  EXPECT_EQ(leaf->subjectText, "CN=gw.example.com,O=Kestrune Test,C=CH");
  EXPECT_EQ(leaf->issuerText, "CN=RSA Intermediate,O=Kestrune Test,C=CH");
  EXPECT_EQ(leaf->rawIssuer, inter->rawSubject);
  EXPECT_EQ(leaf->notBefore, at(2026, 1, 1));
  EXPECT_EQ(leaf->notAfter, at(2046, 1, 1));
  EXPECT_EQ(leaf->dnsNames, std::vector<std::string>{"gw.example.com"});
  EXPECT_EQ(leaf->emailAddresses, std::vector<std::string>{"gw@example.com"});
  ASSERT_EQ(leaf->ipAddresses.size(), 2u);
  EXPECT_EQ(leaf->ipAddresses[0].String(), "192.0.2.1");
  EXPECT_EQ(leaf->ipAddresses[1].String(), "2001:db8::1");
  EXPECT_EQ(leaf->extKeyUsages, std::vector<std::string>{std::string(kOIDExtKeyUsageServerAuth)});
  EXPECT_FALSE(leaf->isCA);
  EXPECT_TRUE(leaf->unhandledCriticalExtensions.empty());
  EXPECT_EQ(leaf->signatureAlgorithmOID, "1.2.840.113549.1.1.11");
  EXPECT_FALSE(leaf->serial.empty());
  EXPECT_EQ(leaf->authorityKeyId, inter->subjectKeyId);
  EXPECT_EQ(inter->subjectKeyId.size(), 20u);

  EXPECT_TRUE(inter->basicConstraintsValid);
  EXPECT_TRUE(inter->isCA);
  EXPECT_EQ(inter->maxPathLen, -1);
  EXPECT_TRUE(inter->hasKeyUsage);
  EXPECT_TRUE(inter->keyUsage & kKeyUsageKeyCertSign);
  EXPECT_EQ(cert("len0.crt")->maxPathLen, 0);
  EXPECT_EQ(cert("critical-ext.crt")->unhandledCriticalExtensions, std::vector<std::string>{"1.3.6.1.4.1.99999.1"});
  EXPECT_EQ(cert("mapped.crt")->ipAddresses.at(0).String(), "::ffff:192.0.2.1");
}

TEST(Certificate, PublicKeyKinds) {
  struct Case {
    const char* file;
    KeyKind kind;
    std::string typeName;
    size_t keyOctets;  // modulus or point
  };
  const Case cases[] = {
      {"rsa-leaf.crt", KeyKind::RSA, "RSA", 256},
      {"ec-leaf.crt", KeyKind::ECDSA, "ECDSA P-256", 65},
      {"ec-root.crt", KeyKind::ECDSA, "ECDSA P-384", 97},
      {"ec521-leaf.crt", KeyKind::ECDSA, "ECDSA P-521", 133},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    CertPtr x = cert(c.file);
    const PublicKey& k = x->publicKey;
    EXPECT_EQ(k.kind, c.kind);
    EXPECT_EQ(k.TypeName(), c.typeName);
    EXPECT_EQ(k.kind == KeyKind::RSA ? k.rsaN.size() : k.key.size(), c.keyOctets);
  }
}

// SubjectPublicKeyInfo with the algorithm OID (content octets) and key octets given.
Bytes spki(const Bytes& oid, size_t keyLen) {
  Bytes bits(keyLen + 1, 0x5a);
  bits[0] = 0;
  Bytes body = tlv(0x30, tlv(0x06, oid));
  Bytes key = tlv(0x03, bits);
  body.insert(body.end(), key.begin(), key.end());
  return tlv(0x30, body);
}

TEST(PublicKey, MLDSAAndUnsupportedAlgorithms) {
  const Bytes mldsa65 = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
  auto k = ParsePublicKey(spki(mldsa65, 1952));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ(k->kind, KeyKind::MLDSA);
  EXPECT_EQ(k->mldsa, MLDSAParamSet::MLDSA65);
  EXPECT_EQ(k->TypeName(), "ML-DSA-65");
  EXPECT_EQ(k->key.size(), 1952u);
  EXPECT_FALSE(ParsePublicKey(spki(mldsa65, 1312)));

  auto ed = ParsePublicKey(spki({0x2b, 0x65, 0x70}, 32));
  ASSERT_TRUE(ed);
  EXPECT_EQ(ed->kind, KeyKind::Unsupported);
  EXPECT_EQ(ed->TypeName(), "Ed25519 (unsupported)");
  auto other = ParsePublicKey(spki({0x2a, 0x03, 0x04}, 10));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->TypeName(), "1.2.3.4 (unsupported)");
}

TEST(PublicKey, EqualityIsByKeyNotByEncoding) {
  CertPtr leaf = cert("rsa-leaf.crt");
  const PublicKey& k = leaf->publicKey;
  // The same RSA key with the algorithm's NULL parameters left out.
  Bytes n = k.rsaN;
  n.insert(n.begin(), 0);
  Bytes rsaKey = tlv(0x30, testing::cat({tlv(0x02, n), tlv(0x02, k.rsaE)}));
  Bytes bits{0};
  bits.insert(bits.end(), rsaKey.begin(), rsaKey.end());
  const Bytes rsaOID = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01};
  auto other = ParsePublicKey(tlv(0x30, testing::cat({tlv(0x30, tlv(0x06, rsaOID)), tlv(0x03, bits)})));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_NE(other->spki, k.spki);
  EXPECT_EQ(*other, k);
  EXPECT_FALSE(k == cert("other-root.crt")->publicKey);
}

TEST(Certificate, LoadingForms) {
  // PEM bundle, DER, and the order kept.
  Bytes bundle(fixture("rsa-root.crt").begin(), fixture("rsa-root.crt").end());
  bundle.insert(bundle.end(), fixture("rsa-inter.crt").begin(), fixture("rsa-inter.crt").end());
  auto both = ParseCertificates(bundle);
  ASSERT_TRUE(both) << both.error().message();
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[1]->der, cert("rsa-inter.crt")->der);
  auto der = ParseCertificates(cert("ec-leaf.crt")->der);
  ASSERT_TRUE(der) << der.error().message();
  EXPECT_EQ(der->front()->subjectText, "CN=ec.example.com,O=Kestrune Test,C=CH");

  // A pool from a file; duplicates kept once.
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("pki-test-{}", ::testing::UnitTest::GetInstance()->random_seed());
  std::filesystem::create_directories(dir);
  {
    std::ofstream f(dir / "roots.pem", std::ios::binary);
    for (const char* n : {"rsa-root.crt", "ec-root.crt", "rsa-root.crt"})
      f.write(reinterpret_cast<const char*>(fixture(n).data()), static_cast<std::streamsize>(fixture(n).size()));
  }
  auto pool = LoadCertPoolFile(dir / "roots.pem");
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->size(), 2u);
  EXPECT_EQ(pool->FindBySubject(cert("rsa-inter.crt")->rawIssuer).size(), 1u);
  EXPECT_TRUE(pool->Contains(*cert("ec-root.crt")));
}

TEST(Certificate, MalformedInputIsRefused) {
  Bytes good = cert("rsa-leaf.crt")->der;
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes badLength = good;
  badLength[1] = 0x83;  // length of length 3 where 2 is enough
  // The issuer's O value under universal tag 0 (end-of-contents), its content starting as a
  // header with the reserved length 0xff: libksba took the tag for an end tag of no length,
  // the content for the next element, failed there and leaked its parse tree.
  Bytes endOfContents = good;
  const std::string_view org = "\x13\x0dKestrune Test";
  auto at = std::search(endOfContents.begin(), endOfContents.end(), org.begin(), org.end());
  ASSERT_NE(at, endOfContents.end());
  at[0] = 0x00;
  at[2] = 0x04;
  at[3] = 0xff;
  std::string noCert = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  std::string badBase64 = "-----BEGIN CERTIFICATE-----\nMII*\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    Bytes in;
    const char* error;
  };
  const Case cases[] = {
      {"truncated", truncated, "pki: parse certificate: not a DER certificate"},
      {"trailing", trailing, "pki: parse certificate: not a DER certificate"},
      {"length", badLength, "pki: parse certificate: not a DER certificate"},
      {"end-of-contents tag", endOfContents, "pki: parse certificate: not a DER certificate"},
      {"empty", {}, "pki: parse certificate: not a DER certificate"},
      {"no certificate block", Bytes(noCert.begin(), noCert.end()), "pki: no certificate found"},
      {"bad base64", Bytes(badBase64.begin(), badBase64.end()), "pki: malformed PEM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseCertificates(c.in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CertPool, SystemRoots) {
  auto pool = SystemCertPool();
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_GT((*pool)->size(), 10u);
  auto again = SystemCertPool();
  ASSERT_TRUE(again);
  EXPECT_EQ(pool->get(), again->get());
}

}  // namespace
}  // namespace kestrune::pki
