#include <gtest/gtest.h>

#include "base/error.h"
#include "engine/internal/cryptoutil/mldsa.h"
#include "engine/internal/pki/pki.h"
#include "engine/internal/pki/testdata_test.h"

namespace kestrune::pki {
namespace {

using testing::cat;
using testing::cert;
using testing::fixture;
using testing::tlv;

TEST(PrivateKey, LoadsEveryEncoding) {
  struct Case {
    const char* file;
    const char* certFile;  // the certificate holding its public key
  };
  const Case cases[] = {
      {"rsa-leaf.p8.pem", "rsa-leaf.crt"}, {"rsa-leaf.p8.der", "rsa-leaf.crt"}, {"rsa-leaf.p1.pem", "rsa-leaf.crt"},
      {"rsa-leaf.p1.der", "rsa-leaf.crt"}, {"ec-leaf.p8.pem", "ec-leaf.crt"},   {"ec-leaf.p8.der", "ec-leaf.crt"},
      {"ec-leaf.sec1.pem", "ec-leaf.crt"}, {"ec-leaf.sec1.der", "ec-leaf.crt"}, {"ec521-leaf.p8.pem", "ec521-leaf.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto k = ParsePrivateKey(fixture(c.file));
    ASSERT_TRUE(k) << k.error().message();
    EXPECT_EQ((*k)->Public(), cert(c.certFile)->publicKey);
    EXPECT_EQ((*k)->Public().TypeName(), cert(c.certFile)->publicKey.TypeName());
  }
}

TEST(PrivateKey, RefusesWhatItCannotUse) {
  std::string garbled = "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n";
  struct Case {
    const char* name;
    Bytes in;
    const char* error;
  };
  auto file = [](const char* n) { return Bytes(fixture(n).begin(), fixture(n).end()); };
  const Case cases[] = {
      {"encrypted PKCS#8 PEM", file("encrypted.p8.pem"), "pki: encrypted private keys are not supported"},
      {"encrypted PKCS#8 DER", file("encrypted.p8.der"), "pki: encrypted private keys are not supported"},
      {"encrypted PKCS#1 PEM", file("encrypted.p1.pem"), "pki: encrypted private keys are not supported"},
      {"Ed25519", file("ed25519.pem"), "pki: unsupported private key algorithm Ed25519"},
      {"a certificate", file("rsa-leaf.crt"), "pki: no private key found"},
      {"a DER certificate", cert("rsa-leaf.crt")->der, "pki: no private key found"},
      {"garbled PKCS#8", Bytes(garbled.begin(), garbled.end()), "pki: malformed PKCS#8 private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = ParsePrivateKey(c.in);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message(), c.error);
  }
}

TEST(Signatures, RoundTripsAndTampering) {
  const Bytes msg = {'I', 'K', 'E'};
  for (const char* file : {"rsa-leaf.p8.pem", "ec-leaf.p8.pem", "ec521-leaf.p8.pem"}) {
    auto k = ParsePrivateKey(fixture(file));
    ASSERT_TRUE(k) << k.error().message();
    const PublicKey& pub = (*k)->Public();
    for (Hash h : {Hash::SHA256, Hash::SHA384, Hash::SHA512}) {
      SCOPED_TRACE(fmt::format("{} {}", file, HashName(h)));
      Bytes d = Digest(h, msg);
      auto sig = (*k)->SignDigest(h, d);
      ASSERT_TRUE(sig) << sig.error().message();
      EXPECT_FALSE(pub.VerifyDigest(h, d, *sig)) << pub.VerifyDigest(h, d, *sig).message();
      Bytes other = d;
      other[0] ^= 1;
      EXPECT_TRUE(errors::Is(pub.VerifyDigest(h, other, *sig), ErrBadSignature));
      Bytes bad = *sig;
      bad.back() ^= 1;
      EXPECT_TRUE(errors::Is(pub.VerifyDigest(h, d, bad), ErrBadSignature));
    }
  }
  auto rsa = ParsePrivateKey(fixture("rsa-leaf.p1.pem"));
  ASSERT_TRUE(rsa);
  Bytes d1 = Digest(Hash::SHA1, msg);
  auto legacy = (*rsa)->SignDigest(Hash::SHA1, d1);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE((*rsa)->Public().VerifyDigest(Hash::SHA1, d1, *legacy));
  Bytes d = Digest(Hash::SHA256, msg);
  auto pss = (*rsa)->SignPSS(Hash::SHA256, d, 32);
  ASSERT_TRUE(pss) << pss.error().message();
  EXPECT_FALSE((*rsa)->Public().VerifyPSS(Hash::SHA256, d, *pss, 32));
  EXPECT_TRUE(errors::Is((*rsa)->Public().VerifyDigest(Hash::SHA256, d, *pss), ErrBadSignature));
  EXPECT_EQ((*rsa)->Public().VerifyDigest(Hash::SHA256, Bytes(20), *pss).message(),
            "pki: SHA-256 digest is 20 octets, want 32");
}

TEST(Signatures, MadeByOpenSSL) {
  Bytes d = Digest(Hash::SHA256, fixture("message.txt"));
  Bytes d512 = Digest(Hash::SHA512, fixture("message.txt"));
  EXPECT_FALSE(cert("rsa-leaf.crt")->publicKey.VerifyDigest(Hash::SHA256, d, fixture("message.rsa.sig")));
  EXPECT_FALSE(cert("ec-leaf.crt")->publicKey.VerifyDigest(Hash::SHA256, d, fixture("message.ec.sig")));
  EXPECT_FALSE(cert("ec-leaf.crt")->publicKey.VerifyDigest(Hash::SHA512, d512, fixture("message.ec-sha512.sig")));
  EXPECT_FALSE(cert("ec521-leaf.crt")->publicKey.VerifyDigest(Hash::SHA512, d512, fixture("message.ec521.sig")));
  EXPECT_FALSE(cert("rsa-leaf.crt")->publicKey.VerifyPSS(Hash::SHA256, d, fixture("message.pss.sig"), 32));
}

TEST(Signatures, ECDSAEncodingIsStrict) {
  Bytes d = Digest(Hash::SHA256, fixture("message.txt"));
  CertPtr leaf = cert("ec-leaf.crt");
  const PublicKey& pub = leaf->publicKey;
  ByteView sig = fixture("message.ec.sig");
  ASSERT_EQ(sig[0], 0x30);
  ASSERT_LT(sig[1], 0x80);
  // (r, s) with a zero octet in front of s that DER does not allow.
  Bytes body(sig.begin() + 2, sig.end());
  size_t sAt = 2 + body[1];
  Bytes padded(body.begin(), body.begin() + static_cast<long>(sAt));
  padded.push_back(0x02);
  padded.push_back(static_cast<uint8_t>(body[sAt + 1] + 1));
  padded.push_back(0);
  padded.insert(padded.end(), body.begin() + static_cast<long>(sAt) + 2, body.end());
  padded.insert(padded.begin(), {0x30, static_cast<uint8_t>(padded.size())});
  Bytes trailing(sig.begin(), sig.end());
  trailing.push_back(0);
  for (const Bytes& bad : {padded, trailing}) {
    base::Error err = pub.VerifyDigest(Hash::SHA256, d, bad);
    EXPECT_TRUE(errors::Is(err, ErrBadSignature));
    EXPECT_EQ(err.message(), "pki: signature does not verify: malformed ECDSA signature");
  }
}

// PKCS#8 of an ML-DSA-44 key whose privateKey octets are given.
Bytes mldsa44PKCS8(const Bytes& privateKey) {
  Bytes alg = tlv(0x30, tlv(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11}));
  return tlv(0x30, cat({tlv(0x02, {0}), alg, tlv(0x04, privateKey)}));
}

TEST(PrivateKey, MLDSAForms) {
  Bytes seed(32);
  for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(i);
  auto pair = cryptoutil::MLDSAKeyFromSeed(cryptoutil::MLDSAParams::MLDSA44, seed);
  ASSERT_TRUE(pair) << pair.error().message();
  Bytes otherExpanded = pair->privateKey;
  otherExpanded[100] ^= 1;

  auto k = ParsePrivateKey(mldsa44PKCS8(tlv(0x80, seed)));
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_EQ((*k)->Public().TypeName(), "ML-DSA-44");
  EXPECT_EQ((*k)->Public().key, pair->publicKey);
  const Bytes msg = {1, 2, 3};
  auto sig = (*k)->SignMLDSA(msg, {});
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_FALSE((*k)->Public().VerifyMLDSA(msg, {}, *sig));
  EXPECT_TRUE(errors::Is((*k)->Public().VerifyMLDSA(Bytes{1, 2, 4}, {}, *sig), ErrBadSignature));

  auto both = ParsePrivateKey(mldsa44PKCS8(tlv(0x30, cat({tlv(0x04, seed), tlv(0x04, pair->privateKey)}))));
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ((*both)->Public(), (*k)->Public());

  struct Case {
    const char* name;
    Bytes privateKey;
    const char* error;
  };
  const Case cases[] = {
      {"seed and another key", tlv(0x30, cat({tlv(0x04, seed), tlv(0x04, otherExpanded)})),
       "pki: ML-DSA-44 private key does not match its seed"},
      {"expanded key only", tlv(0x04, pair->privateKey),
       "pki: ML-DSA-44 private keys without their seed are not supported"},
      {"short seed", tlv(0x80, Bytes(31, 1)), "pki: malformed ML-DSA private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParsePrivateKey(mldsa44PKCS8(c.privateKey));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kestrune::pki
