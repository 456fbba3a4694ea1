// ML-KEM-768 against @noble/post-quantum, an independent implementation run under node
// (tests/crosscheck/mlkem.mjs). For each row of seeds both sides derive the keys from
// (d, z) and encapsulate from m, and must agree octet for octet; each side decapsulates a
// ciphertext the other made from a random m of its own; and a changed ciphertext must give
// the same implicit-rejection secret on both sides.
#include <sstream>
#include <string>
#include <vector>

#include "engine/internal/cryptoutil/mlkem.h"
#include "engine/internal/cryptoutil/testutil.h"
#include "tests/crosscheck/noble.h"

namespace kestrune::cryptoutil {
namespace {

using testing::hex;
using testing::toHex;

// A suite of its own, so the package is fetched once for it and KESTRUNE_NO_NOBLE skips its tests.
class MLKEM768Noble : public crosscheck::NobleTest {};

// The seeds stay hex text because they are used twice: decoded for our side and written unchanged
// into node's input.
struct Case {
  const char* name;
  const char* d;
  const char* z;
  const char* m;
  size_t tamper;  // octet of the ciphertext that is changed
};

// An ML-KEM-768 ciphertext has 1088 octets: u in the first 960, v in the last 128. The changed
// octets are the first (0) and last (1087) of all, the last of u (959), the first of v (960) and
// one inside u (500).
const Case kCases[] = {
    {"all zero", "0000000000000000000000000000000000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000", 0},
    {"all ones", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", 1087},
    {"counting", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f", 960},
    {"mixed", "7c9935a0b07694aa0c6d10e4db6b1add2fd81a25ccb148032dcd739936737f2d",
     "b505d7cfad1b497499323c8686325e4792f267aafa3f87ca60d01cb54f29202a",
     "eb4a7c66ef4eba2ddb38c88d8bc706b1d639002198172a7b1942eca8f6c001ba", 500},
    {"mixed, u's last octet", "d4a0f1ab6c9f1a0d54b8e8b0d0a95e3f2a61c0e5f7d3b2a19817263544536271",
     "8f7e6d5c4b3a29181716a5b4c3d2e1f00112a3b4c5d6e7f8091a2b3c4d5e6f70",
     "13579bdf02468ace13579bdf02468ace13579bdf02468ace13579bdf02468ace", 959},
};

TEST_F(MLKEM768Noble, AgreesWithNoble) {
  // Our results are kept per row because node runs once, after all rows are prepared; ours[i]
  // belongs to kCases[i].
  struct Ours {
    MLKEM768KeyPair kp;
    MLKEMEncapsulation fixed, random;
    Bytes tampered;
  };
  std::vector<Ours> ours;
  std::ostringstream input;
  for (const auto& c : kCases) {
    auto kp = MLKEM768KeyFromSeeds(hex(c.d), hex(c.z));
    ASSERT_TRUE(kp) << c.name << ": " << kp.error().message();
    auto fixed = MLKEM768EncapsulateFrom(kp->encapsulationKey, hex(c.m));
    ASSERT_TRUE(fixed) << c.name << ": " << fixed.error().message();
    auto random = MLKEM768Encapsulate(kp->encapsulationKey);
    ASSERT_TRUE(random) << c.name << ": " << random.error().message();
    Bytes tampered = random->ciphertext;
    // Flipping the top bit always changes the octet, whatever its value: 0x00 becomes 0x80 and
    // 0xff becomes 0x7f.
    tampered[c.tamper] ^= 0x80;
    // Our random shared secret is not sent, so node can only return it by decapsulating the
    // ciphertext.
    input << c.d << ' ' << c.z << ' ' << c.m << ' ' << toHex(random->ciphertext) << ' ' << toHex(tampered) << '\n';
    ours.push_back({*kp, *fixed, *random, tampered});
  }

  auto [ok, out] = crosscheck::runNode("mlkem.mjs", input.str());
  ASSERT_TRUE(ok) << "node failed: " << out;

  std::istringstream lines(out);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    const Ours& o = ours[i];
    std::string ek, dk, ct, ss, ct2, ss2, ssOurs, ssTampered;
    // Reads eight fields split at any whitespace. A missing one ends the test here, before empty
    // strings are decoded or compared.
    ASSERT_TRUE(lines >> ek >> dk >> ct >> ss >> ct2 >> ss2 >> ssOurs >> ssTampered) << c.name << ": " << out;

    EXPECT_EQ(toHex(o.kp.encapsulationKey), ek) << c.name;
    EXPECT_EQ(toHex(o.kp.decapsulationKey), dk) << c.name;
    EXPECT_EQ(toHex(o.fixed.ciphertext), ct) << c.name;
    EXPECT_EQ(toHex(o.fixed.sharedSecret), ss) << c.name;

    auto ourSs2 = MLKEM768Decapsulate(o.kp.decapsulationKey, hex(ct2));
    ASSERT_TRUE(ourSs2) << c.name << ": " << ourSs2.error().message();
    EXPECT_EQ(toHex(*ourSs2), ss2) << c.name << ": our decapsulation of noble's ciphertext";
    EXPECT_EQ(toHex(o.random.sharedSecret), ssOurs) << c.name << ": noble's decapsulation of ours";

    auto ourTampered = MLKEM768Decapsulate(o.kp.decapsulationKey, o.tampered);
    // A changed ciphertext is not reported as an error: decapsulation succeeds with a secret
    // derived from z and the ciphertext, which is why both sides can agree on it.
    ASSERT_TRUE(ourTampered) << c.name << ": " << ourTampered.error().message();
    EXPECT_EQ(toHex(*ourTampered), ssTampered) << c.name << ": implicit rejection";
    // Agreement alone would also hold if both sides ignored the change and returned the real
    // secret.
    EXPECT_NE(toHex(*ourTampered), toHex(o.random.sharedSecret)) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::cryptoutil
