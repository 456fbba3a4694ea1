#include "engine/internal/ikev2/eap/mschapv2.h"

#include <gtest/gtest.h>

#include "engine/internal/cryptoutil/testutil.h"

namespace kestrune::eap {
namespace {

using cryptoutil::testing::hex;

// The worked example of RFC 2759 section 9.2, which RFC 3079 section 3.5.3 continues.
const std::string_view kUser = "User";
const std::string_view kPassword = "clientPass";
const Bytes kAuthChallenge = hex("5B 5D 7C 7D 7B 3F 2F 3E 3C 2C 60 21 32 26 26 28");
const Bytes kPeerChallenge = hex("21 40 23 24 25 5E 26 2A 28 29 5F 2B 3A 33 7C 7E");
const Bytes kNTResponse = hex("82 30 9E CD 8D 70 8B 5E A0 8F AA 39 81 CD 83 54 42 33 11 4A 3D 85 D6 DF");

TEST(MSCHAPv2, PublishedExample) {
  base::Secret hash = ntPasswordHash(kPassword);
  EXPECT_EQ(hash, hex("44 EB BA 8D 53 12 B8 D6 11 47 44 11 F5 69 89 AE"));
  EXPECT_EQ(challengeHash(kPeerChallenge, kAuthChallenge, kUser), hex("D0 2E 43 86 BC E9 12 26"));
  auto nt = generateNTResponse(kAuthChallenge, kPeerChallenge, kUser, hash);
  ASSERT_TRUE(nt) << nt.error().message();
  EXPECT_EQ(*nt, kNTResponse);
  EXPECT_EQ(ntPasswordHashHash(hash), hex("41 C0 0C 58 4B D2 D9 1C 40 17 A2 A1 2F A5 9F 3F"));
  EXPECT_EQ(generateAuthenticatorResponse(hash, *nt, kPeerChallenge, kAuthChallenge, kUser),
            "S=407A5589115FD0D6209F510FE9C04566932CDA56");
}

TEST(MSCHAPv2, PublishedKeys) {
  base::Secret hash = ntPasswordHash(kPassword);
  base::Secret master = getMasterKey(ntPasswordHashHash(hash), kNTResponse);
  EXPECT_EQ(master, hex("FD EC E3 71 7A 8C 83 8C B3 88 E5 27 AE 3C DD 31"));
  // The published SendStartKey128 is the authenticator's send key: the peer's receive key.
  const Bytes send = hex("8B 7C DC 14 9B 99 3A 1B A1 18 CB 15 3F 56 DC CB");
  EXPECT_EQ(getAsymmetricStartKey(master, 16, true, true), send);
  EXPECT_EQ(getAsymmetricStartKey(master, 16, false, false), send);
  base::Secret recv = getAsymmetricStartKey(master, 16, false, true);
  EXPECT_EQ(getAsymmetricStartKey(master, 16, true, false), recv);
  EXPECT_NE(recv, send);
  EXPECT_EQ(getAsymmetricStartKey(master, 8, true, true), Bytes(send.begin(), send.begin() + 8));

  base::Secret msk = deriveMSK(hash, kNTResponse);
  Bytes want(recv.begin(), recv.end());
  want.insert(want.end(), send.begin(), send.end());
  want.resize(64, 0);
  EXPECT_EQ(msk, want);
}

TEST(MSCHAPv2, PasswordAsUTF16) {
  struct Case {
    const char* name;
    std::string password;
    Bytes units;  // what MD4 must see
  };
  const Case kCases[] = {
      {"empty", "", {}},
      {"ascii", "Ab", {'A', 0, 'b', 0}},
      {"two-octet sequence", "\xc3\xa9", {0xe9, 0x00}},               // U+00E9
      {"three-octet sequence", "\xe2\x82\xac", {0xac, 0x20}},         // U+20AC
      {"beyond U+FFFF keeps the low 16 bits", "\xf0\x9f\x98\x80", {0x00, 0xf6}},  // U+1F600
      {"stray continuation octet", "\x80", {0xfd, 0xff}},
      {"cut sequence then ascii", "\xe2\x82z", {0xfd, 0xff, 0xfd, 0xff, 'z', 0}},
  };
  for (const auto& c : kCases) EXPECT_EQ(ntPasswordHash(c.password), md4(c.units)) << c.name;
  // RFC 1320's own examples pin MD4 itself.
  const std::string abc = "abc";
  EXPECT_EQ(md4({}), hex("31d6cfe0d16ae931b73c59d7e0c089c0"));
  EXPECT_EQ(md4(ByteView(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
            hex("a448017aaf21d8525fc10ae87aa6729d"));
}

TEST(MSCHAPv2, DESKeys) {
  // RFC 2759's key expansion example, without the parity bits.
  EXPECT_EQ(expandDESKey(hex("FC 15 6A F7 ED CD 6C")), hex("FC 0A 5A 5E 7E 6E 34 D8"));
  EXPECT_EQ(expandDESKey(hex("0E DD E3 33 7D 42 7F")), hex("0E 6E 78 66 36 EA 08 FE"));
  // A hash ending in two zero octets makes the third key all zero, a weak DES key: it is
  // used anyway. DES of the zero block under the zero key is 8CA64DE9C1B123A7.
  auto r = challengeResponse(Bytes(8, 0), Bytes(16, 0));
  ASSERT_TRUE(r) << r.error().message();
  Bytes block = hex("8C A6 4D E9 C1 B1 23 A7");
  Bytes want;
  for (int i = 0; i < 3; i++) want.insert(want.end(), block.begin(), block.end());
  EXPECT_EQ(*r, want);
}

}  // namespace
}  // namespace kestrune::eap
