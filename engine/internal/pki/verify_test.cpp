#include <gtest/gtest.h>

#include "base/netip.h"
#include "engine/internal/pki/pki.h"
#include "engine/internal/pki/testdata_test.h"

namespace kestrune::pki {
namespace {

using testing::at;
using testing::cert;

const Time kNow = at(2030, 6, 1);

std::vector<CertPtr> certs(std::initializer_list<const char*> names) {
  std::vector<CertPtr> out;
  for (const char* n : names) out.push_back(cert(n));
  return out;
}

CertPool pool(std::initializer_list<const char*> names) {
  CertPool p;
  for (const char* n : names) p.Add(cert(n));
  return p;
}

// The certificate with the last octet of its signature changed.
CertPtr tampered(const char* name) {
  Bytes der = cert(name)->der;
  der.back() ^= 0x01;
  auto c = ParseCertificate(der);
  EXPECT_TRUE(c) << c.error().message();
  return *c;
}

TEST(VerifyChain, AcceptsGoodChains) {
  struct Case {
    const char* name;
    CertPtr leaf;
    std::vector<CertPtr> intermediates;
    CertPool roots;
    std::vector<std::string> chain;  // subjects' CNs, leaf first
  };
  const Case cases[] = {
      {"RSA with intermediate",
       cert("rsa-leaf.crt"),
       certs({"rsa-inter.crt"}),
       pool({"rsa-root.crt"}),
       {"gw.example.com", "RSA Intermediate", "RSA Root"}},
      {"ECDSA P-256 below P-384",
       cert("ec-leaf.crt"),
       certs({"ec-inter.crt"}),
       pool({"ec-root.crt"}),
       {"ec.example.com", "EC Intermediate", "EC Root"}},
      {"ECDSA P-521 leaf",
       cert("ec521-leaf.crt"),
       certs({"ec-inter.crt"}),
       pool({"ec-root.crt"}),
       {"ec521.example.com", "EC Intermediate", "EC Root"}},
      {"RSA-PSS signed", cert("pss-leaf.crt"), {}, pool({"rsa-root.crt"}), {"pss", "RSA Root"}},
      {"unrelated and same-name candidates",
       cert("rsa-leaf.crt"),
       certs({"ec-inter.crt", "len0.crt", "rsa-inter.crt", "rsa-leaf.crt"}),
       pool({"impostor-root.crt", "ec-root.crt", "other-root.crt", "rsa-root.crt"}),
       {"gw.example.com", "RSA Intermediate", "RSA Root"}},
      {"intermediate already a root",
       cert("rsa-leaf.crt"),
       {},
       pool({"rsa-inter.crt"}),
       {"gw.example.com", "RSA Intermediate"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = VerifyChain(c.leaf, c.intermediates, c.roots, kNow);
    ASSERT_TRUE(chain) << chain.error().message();
    std::vector<std::string> got;
    for (const CertPtr& x : *chain) got.push_back(x->subjectText.substr(3, x->subjectText.find(',') - 3));
    EXPECT_EQ(got, c.chain);
  }
}

TEST(VerifyChain, RefusesBadChains) {
  struct Case {
    const char* name;
    CertPtr leaf;
    std::vector<CertPtr> intermediates;
    CertPool roots;
    Time now;
    const base::Error& sentinel;
    std::string message;
  };
  const Case cases[] = {
      {"other authority",
       cert("other-leaf.crt"),
       {},
       pool({"rsa-root.crt"}),
       kNow,
       ErrUnknownAuthority,
       "pki: certificate signed by unknown authority: no issuer \"CN=Other Root,O=Kestrune Test,C=CH\" for "
       "CN=gw.example.com,O=Kestrune Test,C=CH"},
      {"intermediate missing",
       cert("rsa-leaf.crt"),
       {},
       pool({"rsa-root.crt"}),
       kNow,
       ErrUnknownAuthority,
       "pki: certificate signed by unknown authority: no issuer \"CN=RSA Intermediate,O=Kestrune Test,C=CH\" for "
       "CN=gw.example.com,O=Kestrune Test,C=CH"},
      {"expired leaf", cert("expired.crt"), certs({"rsa-inter.crt"}), pool({"rsa-root.crt"}), kNow, ErrExpired,
       "pki: certificate expired: CN=expired,O=Kestrune Test,C=CH (not after 2021-01-01 00:00:00 UTC)"},
      {"expired leaf, later still", cert("expired.crt"), certs({"rsa-inter.crt"}), pool({"rsa-root.crt"}),
       at(2050, 1, 1), ErrExpired,
       "pki: certificate expired: CN=expired,O=Kestrune Test,C=CH (not after 2021-01-01 00:00:00 UTC)"},
      {"not yet valid", cert("rsa-leaf.crt"), certs({"rsa-inter.crt"}), pool({"rsa-root.crt"}), at(2025, 12, 31),
       ErrNotYetValid,
       "pki: certificate not yet valid: CN=gw.example.com,O=Kestrune Test,C=CH (not before 2026-01-01 00:00:00 UTC)"},
      {"issuer is no CA", cert("leaf-as-ca.crt"), certs({"rsa-leaf.crt", "rsa-inter.crt"}), pool({"rsa-root.crt"}),
       at(2030, 1, 1), ErrNotCA, "pki: issuer is not a CA: CN=gw.example.com,O=Kestrune Test,C=CH"},
      {"path length", cert("len0-leaf.crt"), certs({"len0-sub.crt", "len0.crt"}), pool({"rsa-root.crt"}), kNow,
       ErrPathLen,
       "pki: path length exceeded: CN=Pathlen 0,O=Kestrune Test,C=CH allows 0 intermediate(s) below it, the chain has "
       "1"},
      {"RSA signature", tampered("rsa-leaf.crt"), certs({"rsa-inter.crt"}), pool({"rsa-root.crt"}), kNow,
       ErrBadSignature, "pki: signature does not verify (signed by CN=RSA Intermediate,O=Kestrune Test,C=CH)"},
      {"ECDSA signature", tampered("ec-leaf.crt"), certs({"ec-inter.crt"}), pool({"ec-root.crt"}), kNow,
       ErrBadSignature, "pki: signature does not verify (signed by CN=EC Intermediate,O=Kestrune Test,C=CH)"},
      {"root with the right name, wrong key", cert("rsa-leaf.crt"), certs({"rsa-inter.crt"}),
       pool({"impostor-root.crt"}), kNow, ErrBadSignature,
       "pki: signature does not verify (signed by CN=RSA Root,O=Kestrune Test,C=CH)"},
      {"unknown critical extension", cert("critical-ext.crt"), certs({"rsa-inter.crt"}), pool({"rsa-root.crt"}), kNow,
       ErrUnhandledCritical,
       "pki: unhandled critical extension 1.3.6.1.4.1.99999.1 in CN=critical,O=Kestrune Test,C=CH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = VerifyChain(c.leaf, c.intermediates, c.roots, c.now);
    ASSERT_FALSE(chain);
    EXPECT_TRUE(errors::Is(chain.error(), c.sentinel)) << chain.error().message();
    EXPECT_EQ(chain.error().message(), c.message);
  }
}

TEST(CertMatchesID, SubjectAltNamesAndSubject) {
  auto v4 = [](const char* s) {
    auto a = base::IPAddr::Parse(s).value();
    return Bytes(a.data(), a.data() + a.size());
  };
  auto v6 = [](const char* s) {
    auto a = base::IPAddr::Parse(s).value().As16();
    return Bytes(a.begin(), a.end());
  };
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  struct Case {
    const char* cert;
    uint8_t type;
    Bytes id;
    std::string error;  // empty: matches
  };
  const Case cases[] = {
      {"rsa-leaf.crt", kIDFQDN, text("gw.example.com"), ""},
      {"rsa-leaf.crt", kIDFQDN, text("GW.example.com"), "ike: certificate has no DNS SAN matching \"GW.example.com\""},
      {"rsa-leaf.crt", kIDFQDN, text("gw.example.com."),
       "ike: certificate has no DNS SAN matching \"gw.example.com.\""},
      {"rsa-leaf.crt", kIDIPv4Addr, v4("192.0.2.1"), ""},
      {"rsa-leaf.crt", kIDIPv4Addr, v4("192.0.2.2"), "ike: certificate has no IP SAN matching 192.0.2.2"},
      {"rsa-leaf.crt", kIDIPv6Addr, v6("2001:db8::1"), ""},
      {"rsa-leaf.crt", kIDIPv6Addr, v6("::ffff:192.0.2.1"), ""},
      {"rsa-leaf.crt", kIDIPv6Addr, v6("2001:db8::2"), "ike: certificate has no IP SAN matching 2001:db8::2"},
      {"mapped.crt", kIDIPv4Addr, v4("192.0.2.1"), ""},
      {"rsa-leaf.crt", kIDIPv4Addr, Bytes{192, 0, 2}, "ike: certificate has no IP SAN matching invalid IP"},
      {"rsa-leaf.crt", kIDIPv4Addr, v6("::ffff:192.0.2.1"), "ike: certificate has no IP SAN matching invalid IP"},
      {"rsa-leaf.crt", kIDRFC822Addr, text("gw@example.com"), ""},
      {"rsa-leaf.crt", kIDRFC822Addr, text("x\"@example.com"),
       "ike: certificate has no email SAN matching \"x\\\"@example.com\""},
      {"rsa-leaf.crt", kIDDERASN1DN, cert("rsa-leaf.crt")->rawSubject, ""},
      {"rsa-leaf.crt", kIDDERASN1DN, cert("rsa-inter.crt")->rawSubject,
       "ike: certificate subject does not match the DER-DN identity"},
      {"rsa-leaf.crt", 11, text("key id"), "ike: identity type 11 cannot be checked against a certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} type {} #{}", c.cert, c.type, &c - cases));
    EXPECT_EQ(CertMatchesID(*cert(c.cert), c.type, c.id).message(), c.error);
  }
}

TEST(RequireServerUsage, ExtendedKeyUsages) {
  const std::string refused = "ike: server certificate's extended key usage does not permit server use";
  EXPECT_TRUE(RequireServerUsage(*cert("rsa-leaf.crt")).ok());      // serverAuth
  EXPECT_TRUE(RequireServerUsage(*cert("critical-ext.crt")).ok());  // none
  EXPECT_EQ(RequireServerUsage(*cert("client-only.crt")).message(), refused);
  struct Case {
    std::vector<std::string> usages;
    bool ok;
  };
  const Case cases[] = {
      {{}, true},
      {{"2.5.29.37.0"}, true},
      {{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.17"}, true},
      {{"1.3.6.1.5.5.7.3.1"}, true},
      {{"1.3.6.1.5.5.7.3.2"}, false},
      {{"1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.8.2.2"}, false},  // ikeIntermediate is not ipsecIKE
  };
  for (const Case& c : cases) {
    Certificate x;
    x.extKeyUsages = c.usages;
    EXPECT_EQ(RequireServerUsage(x).message(), c.ok ? "" : refused) << fmt::format("{}", fmt::join(c.usages, " "));
  }
}

}  // namespace
}  // namespace kestrune::pki

namespace kestrune::pki {
namespace {

using testing::cat;
using testing::tlv;

Bytes name(std::string_view cn) {
  Bytes oidCN = tlv(0x06, {0x55, 0x04, 0x03});
  return tlv(0x30, tlv(0x31, tlv(0x30, cat({oidCN, tlv(0x0c, Bytes(cn.begin(), cn.end()))}))));
}

Bytes basicConstraintsCA() {
  return tlv(0x30, cat({tlv(0x06, {0x55, 0x1d, 0x13}), tlv(0x01, {0xff}), tlv(0x04, tlv(0x30, tlv(0x01, {0xff})))}));
}

// keyUsage with the first octet of bits given (0x80 digitalSignature, 0x04 keyCertSign).
Bytes keyUsage(uint8_t bits) {
  return tlv(0x30, cat({tlv(0x06, {0x55, 0x1d, 0x0f}), tlv(0x01, {0xff}), tlv(0x04, tlv(0x03, {0x00, bits}))}));
}

// A certificate signed with ML-DSA-44 by `signer` with the given extensions, valid 2026-2046.
Bytes mintMLDSA(std::string_view subject, std::string_view issuer, const PublicKey& key,
                std::initializer_list<Bytes> extensions, const PrivateKey& signer, std::string na = "20460101000000Z",
                uint8_t serial = 1) {
  Bytes alg = tlv(0x30, tlv(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11}));
  std::string nb = "260101000000Z";
  Bytes validity = tlv(0x30, cat({tlv(0x17, Bytes(nb.begin(), nb.end())), tlv(0x18, Bytes(na.begin(), na.end()))}));
  Bytes exts;
  if (extensions.size() > 0) exts = tlv(0xa3, tlv(0x30, cat(extensions)));
  Bytes tbs = tlv(0x30, cat({tlv(0xa0, tlv(0x02, {2})), tlv(0x02, {serial}), alg, name(issuer), validity, name(subject),
                             key.spki, exts}));
  auto sig = signer.SignMLDSA(tbs, {});
  EXPECT_TRUE(sig) << sig.error().message();
  Bytes bits{0};
  bits.insert(bits.end(), sig->begin(), sig->end());
  return tlv(0x30, cat({tbs, alg, tlv(0x03, bits)}));
}

Bytes mintMLDSA(std::string_view subject, std::string_view issuer, const PublicKey& key, bool ca,
                const PrivateKey& signer) {
  if (ca) return mintMLDSA(subject, issuer, key, {basicConstraintsCA()}, signer);
  return mintMLDSA(subject, issuer, key, {}, signer);
}

PrivateKeyPtr mldsa44Key(uint8_t fill) {
  Bytes seedKey = tlv(0x80, Bytes(32, fill));
  Bytes p8 =
      tlv(0x30, cat({tlv(0x02, {0}), tlv(0x30, tlv(0x06, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11})),
                     tlv(0x04, seedKey)}));
  auto k = ParsePrivateKey(p8);
  EXPECT_TRUE(k) << k.error().message();
  return *k;
}

TEST(VerifyChain, MLDSASignedCertificates) {
  PrivateKeyPtr rootKey = mldsa44Key(1), leafKey = mldsa44Key(2);
  auto root = ParseCertificate(mintMLDSA("PQ Root", "PQ Root", rootKey->Public(), true, *rootKey));
  auto leaf = ParseCertificate(mintMLDSA("pq.example.com", "PQ Root", leafKey->Public(), false, *rootKey));
  ASSERT_TRUE(root) << root.error().message();
  ASSERT_TRUE(leaf) << leaf.error().message();
  EXPECT_EQ((*leaf)->publicKey.TypeName(), "ML-DSA-44");
  CertPool roots;
  roots.Add(*root);
  auto chain = VerifyChain(*leaf, {}, roots, kNow);
  ASSERT_TRUE(chain) << chain.error().message();
  EXPECT_EQ(chain->size(), 2u);

  // Signed by the leaf's key under the root's name: found by name, refused by signature.
  auto forged = ParseCertificate(mintMLDSA("pq.example.com", "PQ Root", leafKey->Public(), false, *leafKey));
  ASSERT_TRUE(forged);
  auto refused = VerifyChain(*forged, {}, roots, kNow);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrBadSignature)) << refused.error().message();
}

TEST(VerifyChain, DepthLimit) {
  PrivateKeyPtr key = mldsa44Key(3);
  CertPool roots;
  roots.Add(*ParseCertificate(mintMLDSA("CA 0", "CA 0", key->Public(), true, *key)));
  std::vector<CertPtr> intermediates;
  for (int i = 1; i < kMaxChainDepth; i++) {
    intermediates.push_back(
        *ParseCertificate(mintMLDSA(fmt::format("CA {}", i), fmt::format("CA {}", i - 1), key->Public(), true, *key)));
  }
  // Leaf, 7 intermediates and the root: 9 certificates, one more than allowed.
  auto leafAt = [&](int depth) {
    return *ParseCertificate(mintMLDSA("leaf", fmt::format("CA {}", depth), key->Public(), false, *key));
  };
  auto ok = VerifyChain(leafAt(kMaxChainDepth - 2), intermediates, roots, kNow);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), static_cast<size_t>(kMaxChainDepth));
  auto tooLong = VerifyChain(leafAt(kMaxChainDepth - 1), intermediates, roots, kNow);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(errors::Is(tooLong.error(), ErrChainTooLong)) << tooLong.error().message();
}

TEST(VerifyChain, IssuerKeyUsageValidityAndLoops) {
  PrivateKeyPtr key = mldsa44Key(4);
  auto mint = [&](std::string_view subject, std::string_view issuer, std::initializer_list<Bytes> exts) {
    return *ParseCertificate(mintMLDSA(subject, issuer, key->Public(), exts, *key));
  };
  CertPool roots;
  roots.Add(mint("Root", "Root", {basicConstraintsCA(), keyUsage(0x04)}));
  CertPtr signingOnly = mint("Signing CA", "Root", {basicConstraintsCA(), keyUsage(0x80)});
  CertPtr certSign = mint("Cert CA", "Root", {basicConstraintsCA(), keyUsage(0x04)});
  EXPECT_TRUE(VerifyChain(mint("leaf", "Cert CA", {}), std::vector{certSign}, roots, kNow));
  auto refused = VerifyChain(mint("leaf", "Signing CA", {}), std::vector{signingOnly}, roots, kNow);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pki: issuer key usage lacks keyCertSign: CN=Signing CA");

  // An intermediate that expired while the leaf below it is still valid.
  CertPtr shortLived =
      *ParseCertificate(mintMLDSA("Short CA", "Root", key->Public(), {basicConstraintsCA()}, *key, "20280101000000Z"));
  auto expired = VerifyChain(mint("leaf", "Short CA", {}), std::vector{shortLived}, roots, kNow);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "pki: certificate expired: CN=Short CA (not after 2028-01-01 00:00:00 UTC)");

  // A and B issue each other, neither reaches a root.
  std::vector<CertPtr> loop{mint("A", "B", {basicConstraintsCA()}), mint("B", "A", {basicConstraintsCA()})};
  auto lost = VerifyChain(mint("leaf", "A", {}), loop, roots, kNow);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(errors::Is(lost.error(), ErrUnknownAuthority)) << lost.error().message();
}

// A certificate reached by two paths has the signature of its issuer verified once.
TEST(VerifyChain, RemembersSignatureVerdicts) {
  PrivateKeyPtr caKey = mldsa44Key(5), topKey = mldsa44Key(6), rootKey = mldsa44Key(7), otherKey = mldsa44Key(8);
  auto mint = [](std::string_view subject, std::string_view issuer, const PrivateKey& key, const PrivateKey& signer,
                 uint8_t serial) {
    return *ParseCertificate(
        mintMLDSA(subject, issuer, key.Public(), {basicConstraintsCA()}, signer, "20460101000000Z", serial));
  };
  CertPool roots;
  roots.Add(mint("Root", "Root", *rootKey, *rootKey, 1));
  // Two "CA" certificates lead to "Top", whose signature is not the root's.
  std::vector<CertPtr> intermediates{mint("CA", "Top", *caKey, *topKey, 2), mint("CA", "Top", *caKey, *topKey, 3),
                                     mint("Top", "Root", *topKey, *otherKey, 4)};
  CertPtr leaf = *ParseCertificate(mintMLDSA("leaf", "CA", caKey->Public(), false, *caKey));
  VerifyStats stats;
  auto refused = VerifyChain(leaf, intermediates, roots, kNow, &stats);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "pki: signature does not verify: cryptoutil: ml-dsa signature verify failed (signed by CN=Root)");
  // leaf-CA, CA-Top, Top-Root, leaf-CA', CA'-Top, and Top-Root again from memory.
  EXPECT_EQ(stats.issuerChecks, 6);
  EXPECT_EQ(stats.signatureChecks, 5);
}

// Sixteen self-issued CA certificates under one name and one key, none reaching a root:
// each can issue every other, and trying every ordering of them up to the depth limit
// would take about 64 million signature checks.
TEST(VerifyChain, SignatureCheckBudget) {
  PrivateKeyPtr key = mldsa44Key(9);
  CertPool roots;
  roots.Add(*ParseCertificate(mintMLDSA("Root", "Root", key->Public(), true, *key)));
  std::vector<CertPtr> hostile;
  for (int i = 0; i < 16; i++) {
    hostile.push_back(*ParseCertificate(mintMLDSA("CA", "CA", key->Public(), {basicConstraintsCA()}, *key,
                                                  "20460101000000Z", static_cast<uint8_t>(i + 2))));
  }
  CertPtr leaf = *ParseCertificate(mintMLDSA("leaf", "CA", key->Public(), false, *key));
  VerifyStats stats;
  auto refused = VerifyChain(leaf, hostile, roots, kNow, &stats);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrTooManySignatureChecks)) << refused.error().message();
  EXPECT_EQ(refused.error().message(),
            "pki: too many signature checks building the chain: gave up after 100 for CN=leaf");
  EXPECT_EQ(stats.issuerChecks, kMaxSignatureChecks);
  EXPECT_LE(stats.signatureChecks, kMaxSignatureChecks);
}

}  // namespace
}  // namespace kestrune::pki
