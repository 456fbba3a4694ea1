/*
 * Tests the key-exchange groups through the DHGroup interface, first against known answers and
 * then by letting two fresh objects agree on a secret. Fixed private values go in through the
 * newECDHWithPrivate and newMODPWithPrivate hooks, which makes Generate repeatable. In each
 * exchange Generate comes before ComputeSecret, except where a test wants the refusal for a
 * missing private key. Further tests feed malformed or degenerate peer values and check the exact
 * error text, and the last one tests the MODP primes themselves with raw libgcrypt calls.
 */
#include "engine/internal/cryptoutil/dh.h"

#include <gcrypt.h>

#include <functional>
#include <gtest/gtest.h>

#include "engine/internal/cryptoutil/testutil.h"

namespace kestrune::cryptoutil {
namespace {

using testing::concat;
using testing::hex;
using testing::toHex;

// RFC 7748 section 5.2 (two scalar/u pairs) and section 6.1 (Alice and Bob).
TEST(X25519, PublishedVectors) {
  // The scalar is the private key and u the peer's public value. Both are raw little-endian octets
  // as in RFC 7748, so they are passed on without any reordering.
  struct Case {
    const char* name;
    const char* scalar;
    const char* u;
    const char* want;
  };
  const Case kCases[] = {
      {"5.2 #1", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"5.2 #2 (u has its top bit set, which is masked)", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      {"6.1 Alice with Bob's key", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"6.1 Bob with Alice's key", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : kCases) {
    // The scalar is bound to the object when it is made, so each vector needs an object of its
    // own.
    auto g = newECDHWithPrivate(Curve::X25519, false, hex(c.scalar));
    // The public value is not needed here, but ComputeSecret refuses to run until Generate has
    // stored the private key.
    ASSERT_TRUE(g->Generate()) << c.name;
    auto s = g->ComputeSecret(hex(c.u));
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(toHex(*s), c.want) << c.name;
  }

  // 6.1: the public keys are X25519(k, 9).
  auto alice = newECDHWithPrivate(Curve::X25519, false,
                                  hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  // Alice's public key is the u value of the "6.1 Bob with Alice's key" row above, which ties the
  // two halves of the exchange together.
  EXPECT_EQ(toHex(*alice->Generate()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}

// RFC 7748 section 5.2 iteration: k = u = 9; repeat k, u = X25519(k, u), k.
TEST(X25519, ThousandIterations) {
  // Both start as the little-endian encoding of 9: the first octet is 9 and the other 31 are zero.
  Bytes k(32), u(32);
  k[0] = 9;
  u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    // The scalar changes in every round, so a new object is made each time. It takes k unclamped,
    // since clamping happens inside the scalar multiplication and k must go into the next u
    // unchanged.
    auto g = newECDHWithPrivate(Curve::X25519, false, k);
    ASSERT_TRUE(g->Generate());
    Bytes r = *g->ComputeSecret(u);
    // u has to take the old k before k is overwritten with the result; in the other order both
    // would hold r.
    u = k;
    k = r;
    // The RFC gives a value after one round as well as after 1000. Checking the first shows
    // whether a failure lies in the multiplication itself or in the chaining.
    if (i == 1) {
      EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, RefusesLowOrderAndMalformedPeers) {
  auto g = NewECDH(Curve::X25519, false);
  auto pub = g->Generate();
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 32u);
  // u = 0 and u = 1 are of small order: the shared secret would be all zero.
  Bytes one(32);
  // X25519 values are little-endian, so u = 1 has its 1 in the first octet.
  one[0] = 1;
  // Clamping makes every scalar a multiple of 8, and the order of these points divides 8, so the
  // product is the neutral element whatever the private key is.
  for (const Bytes& low : {Bytes(32), one}) {
    auto s = g->ComputeSecret(low);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "cryptoutil: X25519 low-order peer value");
  }
  // A 31-octet value is refused for its length alone, before any multiplication, and so gets the
  // malformed-key error and not the low-order one.
  auto shortPeer = g->ComputeSecret(Bytes(31, 7));
  ASSERT_FALSE(shortPeer);
  EXPECT_EQ(shortPeer.error().message(), "cryptoutil: invalid peer public key: libgcrypt: Invalid object");
}

// RFC 5903 section 8: the initiator's private key i, its public value g^i = gix | giy, the
// responder's public value grx | gry, and the shared secret girx.
struct ECPVector {
  const char* name;
  Curve curve;
  const char* i;
  const char* gi;
  const char* gr;
  const char* girx;
};
const ECPVector kECPVectors[] = {
    {"8.1 256-bit", Curve::P256, "c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433",
     "dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c3772581180"
     "5271a0461cdb8252d61f1c456fa3e59ab1f45b33accf5f58389e0577b8990bb3",
     "d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63"
     "56fbf3ca366cc23e8157854c13c58d6aac23f046ada30f8353e74f33039872ab",
     "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de"},
    {"8.2 384-bit", Curve::P384,
     "099f3c7034d4a2c699884d73a375a67f7624ef7c6b3c0f160647b67414dce655e35b538041e649ee3faef896783ab194",
     "667842d7d180ac2cde6f74f37551f55755c7645c20ef73e31634fe72b4c55ee6de3ac808acb4bdb4c88732aee95f41aa"
     "9482ed1fc0eeb9cafc4984625ccfc23f65032149e0e144ada024181535a0f38eeb9fcff3c2c947dae69b4c634573a81c",
     "e558dbef53eecde3d3fccfc1aea08a89a987475d12fd950d83cfa41732bc509d0d1ac43a0336def96fda41d0774a3571"
     "dcfbec7aacf3196472169e838430367f66eebe3c6e70c416dd5f0c68759dd1fff83fa40142209dff5eaad96db9e6386c",
     "11187331c279962d93d604243fd592cb9d0a926f422e47187521287e7156c5c4d603135569b9e9d09cf5d4a270f59746"},
    {"8.3 521-bit (leading zero octets kept)", Curve::P521,
     "0037ade9319a89f4dabdb3ef411aaccca5123c61acab57b5393dce47608172a095aa85a30fe1c2952c6771d937ba9777f5957b2639bab072462f68c27a57382d4a52",
     "0015417e84dbf28c0ad3c278713349dc7df153c897a1891bd98bab4357c9ecbee1e3bf42e00b8e380aeae57c2d107564941885942af5a7f4601723c4195d176ced3e"
     "017cae20b6641d2eeb695786d8c946146239d099e18e1d5a514c739d7cb4a10ad8a788015ac405d7799dc75e7b7d5b6cf2261a6a7f1507438bf01beb6ca3926f9582",
     "00d0b3975ac4b799f5bea16d5e13e9af971d5e9b984c9f39728b5e5739735a219b97c356436adc6e95bb0352f6be64a6c2912d4ef2d0433ced2b6171640012d9460f"
     "015c68226383956e3bd066e797b623c27ce0eac2f551a10c2c724d9852077b87220b6536c5c408a1d2aebb8e86d678ae49cb57091f4732296579ab44fcd17f0fc56a",
     "01144c7d79ae6956bc8edb8e7c787c4521cb086fa64407f97894e5e6b2d79b04d1427e73ca4baa240a34786859810c06b3c715a3a8cc3151f2bee417996d19f3ddea"},
};

TEST(ECDH, PublishedVectorsWithoutPointPrefix) {
  for (const auto& v : kECPVectors) {
    // The true asks for public values without the 0x04 octet, which is the form the RFC prints, so
    // gi and gr can be compared and passed as they stand.
    auto g = newECDHWithPrivate(v.curve, true, hex(v.i));
    auto pub = g->Generate();
    ASSERT_TRUE(pub) << v.name;
    EXPECT_EQ(toHex(*pub), v.gi) << v.name;
    auto s = g->ComputeSecret(hex(v.gr));
    ASSERT_TRUE(s) << v.name << ": " << s.error().message();
    EXPECT_EQ(toHex(*s), v.girx) << v.name;
  }
}

TEST(ECDH, WithPrefixTheUncompressedFormIsKept) {
  const auto& v = kECPVectors[0];
  auto g = newECDHWithPrivate(v.curve, false, hex(v.i));
  EXPECT_EQ(toHex(*g->Generate()), std::string("04") + v.gi);
  // The peer value must carry the prefix too: 1 + 64 = 65 octets. The secret is the same as
  // without prefixes, because the flag changes the encoding and not the arithmetic.
  EXPECT_EQ(toHex(*g->ComputeSecret(concat({Bytes{4}, hex(v.gr)}))), v.girx);
  // Without the prefix the value is not a point encoding.
  EXPECT_FALSE(g->ComputeSecret(hex(v.gr)));
}

TEST(ECDH, PeerChecks) {
  const auto& v = kECPVectors[0];
  auto g = NewECDH(Curve::P256, true);
  // The peer value is valid, so the refusal can come only from the missing private key.
  auto before = g->ComputeSecret(hex(v.gr));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "cryptoutil: DH private key not generated");
  ASSERT_TRUE(g->Generate());

  Bytes offCurve = hex(v.gr);
  // Flipping the lowest bit of y leaves x alone, so both coordinates are still below p but no
  // longer fit the curve equation.
  offCurve.back() ^= 1;
  Bytes xTooBig = hex(v.gr);
  // The first 32 octets are x. Filled with 0xff they make 2^256 - 1, which is above the P-256
  // prime, so the range check has to refuse the value before the curve check sees it.
  std::fill(xTooBig.begin(), xTooBig.begin() + 32, 0xff);
  struct Case {
    const char* name;
    Bytes peer;
    const char* want;
  };
  // Each row is meant to stop at a different condition. All zero has the right length and range,
  // but (0, 0) is not on the curve. The compressed row has 33 octets, and 34 once the group puts
  // 0x04 in front, where 65 are needed.
  const Case kCases[] = {
      {"not on the curve", offCurve, "cryptoutil: invalid peer public key: point not on curve"},
      {"coordinate above p", xTooBig, "cryptoutil: invalid peer public key: coordinate not below the field prime"},
      {"all zero", Bytes(64), "cryptoutil: invalid peer public key: point not on curve"},
      {"too short", Bytes(63, 1), "cryptoutil: invalid peer public key: libgcrypt: Invalid object"},
      {"compressed form", concat({Bytes{3}, ByteView(hex(v.gr)).first(32)}),
       "cryptoutil: invalid peer public key: libgcrypt: Invalid object"},
  };
  for (const auto& c : kCases) {
    auto s = g->ComputeSecret(c.peer);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().message(), c.want) << c.name;
  }
  // The object stays usable after a refused peer.
  EXPECT_TRUE(g->ComputeSecret(hex(v.gr)));
}

TEST(DH, TwoOfOurObjectsAgree) {
  struct Case {
    const char* name;
    // A factory and not an object, because both sides of an exchange need their own private value.
    std::function<std::unique_ptr<DHGroup>()> make;
    size_t pubLen, secretLen;
  };
  // MODP public values and secrets are both as long as the prime. A NIST public value is x | y and
  // the secret is x alone; 521 bits need 66 octets, so P-521 has 132 and 66. X25519 uses 32 for
  // both.
  const Case kCases[] = {
      {"MODP 2048", NewMODP2048, 256, 256},
      {"MODP 3072", NewMODP3072, 384, 384},
      {"MODP 4096", NewMODP4096, 512, 512},
      {"P-256", [] { return NewECDH(Curve::P256, true); }, 64, 32},
      {"P-384", [] { return NewECDH(Curve::P384, true); }, 96, 48},
      {"P-521", [] { return NewECDH(Curve::P521, true); }, 132, 66},
      {"X25519", [] { return NewECDH(Curve::X25519, false); }, 32, 32},
  };
  for (const auto& c : kCases) {
    auto a = c.make();
    auto b = c.make();
    auto pa = a->Generate();
    auto pb = b->Generate();
    ASSERT_TRUE(pa && pb) << c.name;
    EXPECT_EQ(pa->size(), c.pubLen) << c.name;
    // Equal public values would mean that both objects drew the same private value, and the
    // agreement below would then prove nothing.
    EXPECT_NE(*pa, *pb) << c.name;
    // Each side combines its own private value with the other's public value. Comparing the
    // lengths first also catches a secret that lost its leading zeros.
    auto sa = a->ComputeSecret(*pb);
    auto sb = b->ComputeSecret(*pa);
    ASSERT_TRUE(sa && sb) << c.name;
    EXPECT_EQ(sa->size(), c.secretLen) << c.name;
    EXPECT_EQ(*sa, *sb) << c.name;
  }
}

// Expected values from Python's pow() over the RFC 3526 2048-bit prime.
TEST(MODP, KnownExponents) {
  // The exponents are 32 octets, much shorter than the 256-octet prime. Generate has to use them
  // as they are, or the expected powers would not match.
  const Bytes x1 = hex("1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f4f58");
  const Bytes x2 = hex("a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
  auto a = newMODPWithPrivate(256, x1);
  auto b = newMODPWithPrivate(256, x2);
  Bytes pa = *a->Generate();
  Bytes pb = *b->Generate();
  EXPECT_EQ(toHex(pa),
            "47a5a54e43c00cbd871618fa7904b76e468f511399da1e4f565ddd297b2be94f76a6aad8f4bb6ffbf459252c9812cf78"
            "bb338b6f5504d13dac654bbf31ac66e27533f74e9b7b71b2251a3ec87447921b9d358995729b797faa3fd85ba4227d0e"
            "29d4c43241de2d1262efe914b5049c924fac35ca44d2d19e9fd09effa8ba26f513542e2e6f7c7fc2f77b93923dee0b27"
            "0d995c4b71d823c5941ae5de60be121077ed49f5ff4ecdae425dc6f14ca0fa6956d7cb75b8c80a2e18c982e2275b54de"
            "83fe9a375d8c4753ba6b7cfefdf1be56e83b9218da16e2a3e05d3d418b8cfe5a8266ac2721a16890d680da6e14feb0b9"
            "29ccfe685e5bbc193d06f9efc2fb7be8");
  EXPECT_EQ(toHex(pb),
            "774b5ba20d2a34c1311a0027c8b49244442b57138edc77c719295dde9eb5d2bc87323680e105c1329321854c65bedf8f"
            "6f72493d875054447cfcd118ae8e163f4312619d17fccdf37b982cdba2b9cc1e06d695799373cfc57614184519623921"
            "74fab7d29efe97f7ac1e8874a4abd30bc6a24bf6d3be93b1f724e40dcf25e386bf56683acf20bdc6b4236e58767abb4a"
            "bc4b3c5390761ccf28fc0a7b644c764e82fe0fcc25a3be0eb8e1b8a11cc1bd839ae50d6c34966c5d957456d4e13ffcee"
            "e0cb84c529fc8edb03f7545ef554d6d36ed285ed778bcb5e490147033e1a76d63c34e064533cbe7e98744b96fedde7e7"
            "0fe19bb43d2339f0233209488ea89c20");
  // This is 2^(x1 * x2) mod p, reached here from a's side with b's public value.
  Bytes z = *a->ComputeSecret(pb);
  EXPECT_EQ(toHex(z),
            "110f50cecfc69e12feac93facea84a7350f0fc4146be6a95e6ce25de622c481f4f4e7cbe97c550dfbc9dbe6457b8dabd"
            "685801f17d4b6380790ac91b3d485311de37c2f4c88af1202c55e4bef59608603e1bd41fb76921b9ab2e2a333b79d021"
            "078db6f3b74b4e59cc12db482a2f8d6a01bc2539566f839bef3b0dd3bcafd72ae58da80cbf5953b9ec943c1fda296f01"
            "b6ecdfa39cb68dc379c1665997efe29c65554127a54c5070c35f839bcc42c93a068bdbe59da32fab6fd8daeef769874c"
            "3589ada3422a845339bcf30f91e2bbb417c47c52cf5c52be4cfb5570fbe513816d01e0bfe14fd8833b2bc0b8608e73c9"
            "da9ce8010beba3951029276d4694436f");
}

TEST(MODP, PublicValueIsLeftPadded) {
  // 2^8 = 256: two significant octets, padded to the size of the prime.
  for (size_t size : {256u, 384u, 512u}) {
    // The exponent is the single octet 8, so the public value is 2^8 and far below each of the
    // primes: no reduction takes place.
    auto g = newMODPWithPrivate(size, Bytes{8});
    Bytes pub = *g->Generate();
    ASSERT_EQ(pub.size(), size);
    // For size 256 this is 254 zero octets followed by 01 00. A minimal encoding would be only two
    // octets long and fail the size check above.
    Bytes want = concat({Bytes(size - 2), Bytes{1, 0}});
    EXPECT_EQ(pub, want) << size;
  }
}

TEST(MODP, PeerValueChecks) {
  auto g = NewMODP2048();
  auto before = g->ComputeSecret(Bytes{2});
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "cryptoutil: DH private key not generated");
  ASSERT_TRUE(g->Generate());

  const Bytes p = modpPrime(256);
  Bytes pMinus1 = p, pMinus2 = p;
  // p ends in 0xff, so subtracting from the last octet alone is exact: it becomes 0xfe or 0xfd and
  // nothing is borrowed from the octets before it.
  pMinus1.back() -= 1;
  pMinus2.back() -= 2;
  Bytes one(256), two(256);
  one.back() = 1;
  two.back() = 2;
  struct Case {
    const char* name;
    Bytes peer;
    bool ok;
  };
  // Accepted values run from 2 to p - 2. With 1 or p - 1 the secret could only be 1 or p - 1,
  // whatever the exponent. The rows sit on both sides of each limit, and "2 without padding" shows
  // that the value counts and not its length.
  const Case kCases[] = {
      {"zero", Bytes(256), false},
      {"empty", Bytes{}, false},
      {"1", one, false},
      {"p - 1", pMinus1, false},
      {"p", p, false},
      {"above p", Bytes(257, 0xff), false},
      {"2", two, true},
      {"2 without padding", Bytes{2}, true},
      {"p - 2", pMinus2, true},
  };
  for (const auto& c : kCases) {
    auto s = g->ComputeSecret(c.peer);
    EXPECT_EQ(bool(s), c.ok) << c.name;
    if (!s) {
      EXPECT_EQ(s.error().message(), "cryptoutil: invalid MODP peer public value") << c.name;
    } else {
      // The secret has the full length of the prime even when the peer value was one octet long.
      EXPECT_EQ(s->size(), 256u) << c.name;
    }
  }
}

// The constants are the RFC 3526 safe primes: p and q = (p - 1) / 2 both pass a base-3
// Fermat test (a single mistyped digit fails it), and both ends are 64 one bits.
TEST(MODP, PrimesAreSafePrimes) {
  auto init = NewMODP2048();  // makes sure libgcrypt is initialised before the raw calls
  // Computes 3^(n - 1) mod n, which is 1 for every prime n other than 3. For n = 7 that is 3^6 =
  // 729 = 104 * 7 + 1, so the result is 1.
  auto fermat = [](gcry_mpi_t n) {
    gcry_mpi_t e = gcry_mpi_new(0), r = gcry_mpi_new(0), three = gcry_mpi_set_ui(nullptr, 3);
    gcry_mpi_sub_ui(e, n, 1);
    gcry_mpi_powm(r, three, e, n);
    const bool ok = gcry_mpi_cmp_ui(r, 1) == 0;
    gcry_mpi_release(e);
    gcry_mpi_release(r);
    gcry_mpi_release(three);
    return ok;
  };
  for (size_t size : {256u, 384u, 512u}) {
    Bytes p = modpPrime(size);
    ASSERT_EQ(p.size(), size);
    // Checks the two ends separately, since the Fermat test says only that a number is probably
    // prime and not that it is the one from the RFC.
    EXPECT_EQ(Bytes(p.begin(), p.begin() + 8), Bytes(8, 0xff));
    EXPECT_EQ(Bytes(p.end() - 8, p.end()), Bytes(8, 0xff));
    gcry_mpi_t m = nullptr;
    // The scan reads p as unsigned big-endian and allocates m, which is released by hand at the
    // end of the round.
    ASSERT_EQ(gcry_mpi_scan(&m, GCRYMPI_FMT_USG, p.data(), p.size(), nullptr), 0u);
    EXPECT_TRUE(fermat(m)) << size;
    gcry_mpi_t q = gcry_mpi_new(0);
    // p is odd, so dropping its lowest bit gives exactly (p - 1) / 2; 23, for example, becomes 11.
    gcry_mpi_rshift(q, m, 1);
    EXPECT_TRUE(fermat(q)) << size;
    gcry_mpi_release(q);
    gcry_mpi_release(m);
  }
}

}  // namespace
}  // namespace kestrune::cryptoutil
