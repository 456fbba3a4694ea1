// The signature algorithm table, the hash negotiation and the method 14 AUTH format.
#include "engine/internal/ikev2/ike/sigalg.h"

#include "engine/internal/ikev2/ike/sk.h"

#include <gcrypt.h>
#include <gtest/gtest.h>

namespace kestrune::ike {
namespace {

using cryptoutil::MLDSAParams;

// Two lowercase digits per octet, high nibble first, so 0x0d gives "0d" and a failed comparison
// prints readable octets in wire order.
std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Pins the encodings as literals kept apart from the table, so a changed octet in the table fails
// here even though building and parsing would still agree with each other.
TEST(SigAlg, TableOctets) {
  // The AlgorithmIdentifiers of RFC 7427 appendix A and RFC 9881, parameters as there.
  const char* want[] = {
      "300d06092a864886f70d01010b0500", "300d06092a864886f70d01010c0500", "300d06092a864886f70d01010d0500",
      "300a06082a8648ce3d040302",       "300a06082a8648ce3d040303",       "300a06082a8648ce3d040304",
      "300b0609608648016503040311",     "300b0609608648016503040312",     "300b0609608648016503040313",
  };
  const auto& t = sigAlgTable();
  // Must stop the test on a mismatch, because the loop below indexes want by the size of the
  // table.
  ASSERT_EQ(t.size(), 9u);
  for (size_t i = 0; i < t.size(); i++) {
    EXPECT_EQ(t[i].row, static_cast<int>(i) + 1);
    EXPECT_EQ(hex(t[i].algID), want[i]) << "row " << i + 1;
    // Every identifier parses back to its own row.
    Bytes data = digitalAuthData(t[i], Bytes{1, 2, 3});
    // back->signature points into data, so data is a named variable that lives until the checks
    // below are done.
    auto back = parseDigitalAuth(data);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->alg.row, t[i].row);
    EXPECT_EQ(hex(back->signature), "010203");
  }
}

// Covers the preference order, the peer's restriction of it and the error texts. An empty peer
// list stands for a peer that announced no hashes.
TEST(SigAlg, Choose) {
  SigKey rsa{SigKeyKind::RSA, 0, std::nullopt, "*rsa.PublicKey"};
  SigKey p256{SigKeyKind::ECDSA, 256, std::nullopt, "*ecdsa.PublicKey"};
  SigKey p384{SigKeyKind::ECDSA, 384, std::nullopt, "*ecdsa.PublicKey"};
  SigKey p521{SigKeyKind::ECDSA, 521, std::nullopt, "*ecdsa.PublicKey"};
  SigKey ml65{SigKeyKind::MLDSA, 0, MLDSAParams::MLDSA65, "*mldsa.PublicKey"};
  SigKey ml87{SigKeyKind::MLDSA, 0, MLDSAParams::MLDSA87, "*mldsa.PublicKey"};
  SigKey dsa{SigKeyKind::Other, 0, std::nullopt, "*dsa.PublicKey"};
  struct Case {
    const char* name;
    SigKey key;
    std::vector<uint16_t> peer;
    int row;  // 0: fails
    const char* err;
  };
  // In "p521, peer 2 3" the order is 4, 3, 2: 4 is missing from the peer's list, so 3 is taken and
  // gives row 5. In "p384, peer 5" the list is not empty, but it has none of the three hashes an
  // ECDSA key can use, so the choice fails.
  const Case cases[] = {
      {"rsa, any", rsa, {}, 1, ""},
      {"rsa, peer 4 3", rsa, {4, 3}, 2, ""},
      {"p256, any", p256, {}, 4, ""},
      {"p384, any", p384, {}, 5, ""},
      {"p384, peer 2 4", p384, {2, 4}, 6, ""},
      {"p384, peer 5", p384, {5}, 0, "ike: no signature-hash algorithm in common with peer"},
      {"p521, peer 2 3", p521, {2, 3}, 5, ""},
      {"p521, any", p521, {}, 6, ""},
      {"ml-dsa-65, peer 2 3 4",
       ml65,
       {2, 3, 4},
       0,
       "ike: peer does not accept the Identity hash, which ML-DSA requires (RFC 9593)"},
      {"ml-dsa-65, peer 5", ml65, {5}, 8, ""},
      {"ml-dsa-87, any", ml87, {}, 9, ""},
      {"dsa", dsa, {}, 0, "ike: unsupported key type *dsa.PublicKey"},
  };
  for (const Case& c : cases) {
    auto got = chooseSigAlg(c.key, c.peer);
    // Table rows start at 1, which leaves 0 free to mark a failure.
    if (c.row == 0) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->row, c.row) << c.name;
    }
  }
}

// Sends the notify through the real builder and chain parser, then checks both the raw octets and
// the decoded list, so an octet order swapped on both sides would still be caught.
TEST(SigAlg, NotifyAndParse) {
  payload::Builder b;
  addSigHashNotify(b);
  // The type of the first payload is passed separately because each generic header names only the
  // payload after it.
  auto parsed = parseInnerPayloads(b.FirstType(), b.Bytes());
  ASSERT_TRUE(parsed);
  auto n = payload::FindNotify(*parsed, payload::NotifyType::SIGNATURE_HASH_ALGORITHMS);
  ASSERT_TRUE(n);
  EXPECT_EQ(hex(n->Data), "0005000400030002");
  EXPECT_EQ(findSigHashes(*parsed), (std::vector<uint16_t>{5, 4, 3, 2}));

  // An odd last octet is ignored; no notify gives an empty list.
  payload::Builder odd;
  odd.Add(payload::PayloadType::Notify, false,
          payload::MarshalNotify(payload::ProtocolID{0}, payload::NotifyType::SIGNATURE_HASH_ALGORITHMS, {},
                                 Bytes{0, 2, 0}));
  auto oddParsed = parseInnerPayloads(odd.FirstType(), odd.Bytes());
  ASSERT_TRUE(oddParsed);
  EXPECT_EQ(findSigHashes(*oddParsed), (std::vector<uint16_t>{2}));
  EXPECT_TRUE(findSigHashes({}).empty());

  struct Bad {
    Bytes data;
    const char* err;
  };
  // RSASSA-PSS (1.2.840.113549.1.1.10) with SHA-256 parameters is not in the table.
  Bytes pss = {0x30, 0x41, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0a, 0x30, 0x34};
  // 0x43 is the 2 octets of the SEQUENCE header plus its 0x41 content octets. The filler brings
  // the identifier to the length it declares, so pssAuth passes the truncation check and fails
  // only at the table lookup.
  pss.resize(0x43, 0xa0);
  Bytes pssAuth = {static_cast<uint8_t>(pss.size())};
  pssAuth.insert(pssAuth.end(), pss.begin(), pss.end());
  pssAuth.push_back(0x55);
  // One input for each error return of parseDigitalAuth, in the order of its checks. The second
  // announces 15 identifier octets but carries 2.
  const Bad bad[] = {
      {{}, "ike: empty digital-signature AUTH"},
      {{15, 0x30, 0x0d}, "ike: digital-signature AUTH truncated"},
      {pssAuth, "ike: unrecognized signature AlgorithmIdentifier"},
  };
  for (const Bad& c : bad) {
    auto got = parseDigitalAuth(c.data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.err);
  }
  // This is the well-known SHA-256 test vector for "abc"; it checks the digest value and the
  // output length together.
  EXPECT_EQ(hex(hashOctets(GCRY_MD_SHA256, Bytes{'a', 'b', 'c'})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kestrune::ike
