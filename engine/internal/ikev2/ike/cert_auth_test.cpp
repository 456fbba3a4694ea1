// Signing and checking certificate AUTHs with real keys of every kind, and the CERT
// payloads of a peer.
#include "engine/internal/ikev2/ike/cert_auth.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/internal/ikev2/ike/cert_testing.h"
#include "engine/internal/ikev2/ike/sk.h"

namespace kestrune::ike {
namespace {

using payload::AuthMethod;
using testcert::Alg;

// One CA and one leaf per key kind, made once: RSA key generation is slow.
const certCredential& credential(Alg a) {
  // Tests hold references to several credentials while further ones are being added. That works
  // because std::map leaves existing entries in place on insertion; a vector or a flat map would
  // break it.
  static std::map<Alg, certCredential> made;
  static testcert::CA ca = testcert::newCA("Test CA");
  auto it = made.find(a);
  if (it == made.end()) {
    testcert::Spec s;
    s.cn = "leaf";
    auto cred = credentialFromTLS(testcert::leafOf(ca, s, a));
    EXPECT_TRUE(cred) << cred.error().message();
    it = made.emplace(a, std::move(*cred)).first;
  }
  return it->second;
}

const Bytes kOctets = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 'o', 'c', 't', 'e', 't', 's'};

TEST(CertAuth, SignAndVerify) {
  struct Case {
    const char* name;
    Alg key;
    std::vector<uint16_t> peer;
    const char* err;  // of signing; empty: signs, and verifies with its own key
    AuthMethod method;
    int algIDLen;  // the AUTH data's first octet (method 14)
  };
  // The peer lists are hash ids: 2, 3 and 4 are SHA2-256, SHA2-384 and SHA2-512, and 5 is
  // Identity. P-384 offered {2, 4} has no SHA2-384 to use and settles on SHA2-512, while {5}
  // leaves it nothing. ML-DSA is the reverse and needs 5.
  const Case cases[] = {
      {"rsa, no hash list: legacy", Alg::RSA, {}, "", AuthMethod::RSA_DIGITAL_SIGNATURE, 0},
      {"ecdsa, no hash list",
       Alg::P256,
       {},
       "ike: legacy RSA AUTH needs an RSA key, have ECDSA P-256",
       AuthMethod::RSA_DIGITAL_SIGNATURE,
       0},
      {"rsa, sha2", Alg::RSA, {2, 3, 4}, "", AuthMethod::DIGITAL_SIGNATURE, 15},
      {"p256", Alg::P256, {2}, "", AuthMethod::DIGITAL_SIGNATURE, 12},
      {"p384, peer 2 4: sha-512", Alg::P384, {2, 4}, "", AuthMethod::DIGITAL_SIGNATURE, 12},
      {"p384, peer 5",
       Alg::P384,
       {5},
       "ike: no signature-hash algorithm in common with peer",
       AuthMethod::DIGITAL_SIGNATURE,
       0},
      {"p521", Alg::P521, {5, 4, 3, 2}, "", AuthMethod::DIGITAL_SIGNATURE, 12},
      {"ml-dsa-65, peer 2 3 4",
       Alg::MLDSA65,
       {2, 3, 4},
       "ike: peer does not accept the Identity hash, which ML-DSA requires (RFC 9593)",
       AuthMethod::DIGITAL_SIGNATURE,
       0},
      {"ml-dsa-65, peer 5", Alg::MLDSA65, {5}, "", AuthMethod::DIGITAL_SIGNATURE, 13},
  };
  for (const Case& c : cases) {
    const certCredential& cred = credential(c.key);
    auto auth = signAuth(cred, kOctets, c.peer);
    // err is never null; a first character other than the terminator means that signing itself has
    // to fail.
    if (*c.err) {
      ASSERT_FALSE(auth) << c.name;
      EXPECT_EQ(auth.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(auth) << c.name << ": " << auth.error().message();
    EXPECT_EQ(auth->Method, c.method) << c.name;
    if (c.method == AuthMethod::DIGITAL_SIGNATURE) {
      // That octet is the length of the DER algorithm identifier. For RSA it is 2 for the SEQUENCE
      // header, 11 for the OID and 2 for the NULL, so 15. ECDSA has a 10-octet OID and no NULL, so
      // 12, and ML-DSA an 11-octet OID, so 13.
      EXPECT_EQ(auth->Data[0], c.algIDLen) << c.name;
    }
    const pki::PublicKey& pub = cred.leaf->publicKey;
    // verifyAuth returns an error object, so false here means that the signature was accepted.
    EXPECT_FALSE(verifyAuth(pub, auth->Method, kOctets, auth->Data)) << c.name;
    // Other octets, or the same signature under another key, do not verify.
    Bytes other = kOctets;
    // Flips one bit, turning the final 's' (0x73) into 'r' (0x72), so that the length stays the
    // same and only the content differs.
    other.back() ^= 1;
    EXPECT_TRUE(verifyAuth(pub, auth->Method, other, auth->Data)) << c.name;
  }
  auto p384 = signAuth(credential(Alg::P384), kOctets, std::vector<uint16_t>{2, 4});
  ASSERT_TRUE(p384);
  // The length octet is 12 for every ECDSA hash, so the loop above cannot tell SHA2-512 from
  // SHA2-256. Parsing the data back shows which algorithm was really named.
  auto row = parseDigitalAuth(p384->Data);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->alg.row, 6) << "ECDSA with SHA2-512";
  auto ml = signAuth(credential(Alg::MLDSA65), kOctets, std::vector<uint16_t>{5});
  ASSERT_TRUE(ml);
  row = parseDigitalAuth(ml->Data);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->alg.row, 8);
  // 3309 octets is the fixed ML-DSA-65 signature size of FIPS 204, so the parser must have cut off
  // exactly the length octet and the 13-octet identifier.
  EXPECT_EQ(row->signature.size(), 3309u);
}

TEST(CertAuth, VerifyRefuses) {
  // Dereferences the result unchecked, so it may be called only with a key and hash list that can
  // sign together. An empty list gives the legacy method.
  auto sig = [](Alg a, std::vector<uint16_t> peer) { return *signAuth(credential(a), kOctets, peer); };
  const pki::PublicKey& rsa = credential(Alg::RSA).leaf->publicKey;
  const pki::PublicKey& ec = credential(Alg::P256).leaf->publicKey;
  const pki::PublicKey& ml44 = credential(Alg::MLDSA44).leaf->publicKey;
  const pki::PublicKey& ml65 = credential(Alg::MLDSA65).leaf->publicKey;
  payload::AuthPayload rsaSig = sig(Alg::RSA, {2}), ecSig = sig(Alg::P256, {2}), ml44Sig = sig(Alg::MLDSA44, {5}),
                       legacy = sig(Alg::RSA, {});
  struct Case {
    const char* name;
    const pki::PublicKey& key;
    payload::AuthPayload auth;
    std::string want;  // prefix of the error
  };
  // The P-384 key with a P-256 signature passes the kind check and fails in the signature itself.
  // The "legacy, bad" case sends method 14 data as method 1, where the identifier in front is
  // taken as part of the signature.
  const Case cases[] = {
      {"rsa key, ecdsa alg", rsa, ecSig, "ike: RSA key but non-RSA signature algorithm"},
      {"ecdsa key, rsa alg", ec, rsaSig, "ike: ECDSA key but non-ECDSA signature algorithm"},
      {"ecdsa, another key's", credential(Alg::P384).leaf->publicKey, ecSig, "ike: ECDSA signature verify failed"},
      {"rsa, sha-384", rsa, sig(Alg::RSA, {3}), ""},
      {"ml-dsa key, ecdsa alg", ml65, ecSig, "ike: ML-DSA key but non-ML-DSA signature algorithm"},
      {"ml-dsa-65 key, 44 alg", ml65, ml44Sig, "ike: AUTH names ML-DSA-44 but the certificate holds ML-DSA-65"},
      {"ml-dsa-44", ml44, ml44Sig, ""},
      {"legacy with ecdsa key", ec, legacy, "ike: legacy RSA AUTH but peer key is ECDSA P-256"},
      {"legacy, bad",
       rsa,
       {AuthMethod::RSA_DIGITAL_SIGNATURE, rsaSig.Data},
       "ike: legacy RSA signature verify failed: "},
      {"psk method", rsa, {AuthMethod::SHARED_KEY_MIC, rsaSig.Data}, "ike: unsupported certificate AUTH method 2"},
      {"empty", rsa, {AuthMethod::DIGITAL_SIGNATURE, {}}, "ike: empty digital-signature AUTH"},
  };
  for (const Case& c : cases) {
    base::Error e = verifyAuth(c.key, c.auth.Method, kOctets, c.auth.Data);
    // Success needs its own branch, because every message starts with an empty prefix and
    // starts_with would accept any error.
    if (c.want.empty()) {
      EXPECT_FALSE(e) << c.name << ": " << e.message();
    } else {
      // Only the beginning is compared, as a wrapped cause from the crypto layer may follow it.
      EXPECT_TRUE(e.message().starts_with(c.want)) << c.name << ": " << e.message();
    }
  }
}

TEST(CertAuth, Credential) {
  testcert::CA ca = testcert::newCA("Cred CA");
  CertKeyPair kp = testcert::leafOf(ca, {}, Alg::P256);
  CertKeyPair noChain = kp;
  noChain.Chain.clear();
  CertKeyPair unparsed = kp;
  unparsed.Leaf = nullptr;
  // Built from unparsed, not from kp: with Leaf set, credentialFromTLS would never parse the chain
  // and the bad DER would go unnoticed.
  CertKeyPair garbage = unparsed;
  // An empty SEQUENCE, which is well-formed DER but no certificate.
  garbage.Chain = {Bytes{0x30, 0x00}};
  CertKeyPair noKey = kp;
  noKey.Key = nullptr;
  CertKeyPair otherKey = kp;
  // Same curve as the certificate's key, so the comparison has to look at the key value and not
  // just the type.
  otherKey.Key = testcert::newKey(Alg::P256).priv;
  struct Case {
    const char* name;
    const CertKeyPair& kp;
    std::string want;
  };
  const Case cases[] = {
      {"ok", kp, ""},
      {"leaf parsed from the chain", unparsed, ""},
      {"no chain", noChain, "ike: certificate has no DER chain"},
      {"leaf does not parse", garbage, "ike: parse leaf certificate: "},
      {"no key", noKey, "ike: the certificate's private key cannot sign"},
      {"another key", otherKey, "ike: the private key does not belong to the certificate"},
  };
  for (const Case& c : cases) {
    auto cred = credentialFromTLS(c.kp);
    EXPECT_EQ(cred ? "" : cred.error().message().substr(0, c.want.size()), c.want) << c.name;
  }
}

TEST(CertAuth, ParseCertChain) {
  auto payloads = [](std::vector<Bytes> bodies) {
    payload::Builder b;
    // An IDr payload goes first, so parseCertChain has to pick the CERT payloads out by type
    // instead of taking the first payload as the leaf.
    b.Add(payload::PayloadType::IDr, false, Bytes{2, 0, 0, 0, 'g'});
    for (const Bytes& body : bodies) b.Add(payload::PayloadType::CERT, false, body);
    Bytes chain = b.Bytes();
    // The first type is returned too, because a payload names only the type of its successor and
    // the parser has to be told the first one.
    return std::make_pair(chain, b.FirstType());
  };
  // Neither is a certificate. parseCertChain does not look into the DER, so short, distinct values
  // are enough to tell the leaf from the others.
  Bytes leaf = {0x30, 0x01, 0x00}, inter = {0x30, 0x02, 0x01, 0x01};
  struct Case {
    const char* name;
    std::vector<Bytes> bodies;
    std::string want;
    size_t others = 1, ignored = 0;  // when parsed: intermediates taken and left out
  };
  // The leading 4 is the encoding octet of a CERT body. It must be gone from the results, which
  // are compared with leaf and inter.
  Bytes enc4leaf = {4}, enc4inter = {4};
  enc4leaf.insert(enc4leaf.end(), leaf.begin(), leaf.end());
  enc4inter.insert(enc4inter.end(), inter.begin(), inter.end());
  // The leaf and n intermediates.
  auto chainOf = [&](size_t n) {
    std::vector<Bytes> out{enc4leaf};
    out.insert(out.end(), n, enc4inter);
    return out;
  };
  // chainOf(n) makes n + 1 payloads, so this chain already has one past the cap before the entry
  // with the wrong encoding is added.
  std::vector<Bytes> badEncodingPastTheCap = chainOf(kMaxCertPayloads);
  badEncodingPastTheCap.push_back(Bytes{12, 1, 2});
  // With 16 intermediates, kMaxCertPayloads - 1 of them are taken and the rest counted. The empty
  // body fails inside payload::ParseCert, which is why its message has no "ike:" prefix.
  const Case cases[] = {
      {"leaf and intermediate", {enc4leaf, enc4inter}, ""},
      {"none", {}, "ike: server sent no certificate"},
      {"encoding 12", {Bytes{12, 1, 2}}, "ike: unsupported certificate encoding 12"},
      {"empty body", {Bytes{}}, "payload: buffer truncated"},
      {"leaf without octets", {Bytes{4}}, "ike: empty certificate payload"},
      {"as many as are taken", chainOf(kMaxCertPayloads - 1), "", kMaxCertPayloads - 1, 0},
      {"one more", chainOf(kMaxCertPayloads), "", kMaxCertPayloads - 1, 1},
      {"sixteen intermediates", chainOf(16), "", kMaxCertPayloads - 1, 16 - (kMaxCertPayloads - 1)},
      {"encoding 12 past the cap", badEncodingPastTheCap, "ike: unsupported certificate encoding 12"},
  };
  for (const Case& c : cases) {
    auto [chain, first] = payloads(c.bodies);
    auto parsed = parseInnerPayloads(first, chain);
    ASSERT_TRUE(parsed) << c.name;
    auto got = parseCertChain(*parsed);
    EXPECT_EQ(got ? "" : got.error().message().substr(0, c.want.size()), c.want) << c.name;
    if (got) {
      EXPECT_EQ(got->leaf, leaf) << c.name;
      EXPECT_EQ(got->others, std::vector<Bytes>(c.others, inter)) << c.name;
      EXPECT_EQ(got->ignored, c.ignored) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrune::ike
