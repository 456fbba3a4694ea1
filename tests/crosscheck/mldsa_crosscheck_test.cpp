// ML-DSA-44, -65 and -87 against @noble/post-quantum, an independent implementation run under
// node (tests/crosscheck/mldsa.mjs). For each row both sides derive the keys from the seed
// and sign with the same rnd (or the deterministic variant), and must agree octet for
// octet; each side verifies a signature the other made with randomness of its own; and a
// signature with one bit changed fails on both sides. Fixed rows cover the edges (empty
// message and context, a context of 255 octets, all-zero and all-one seeds); random rows,
// new on every run, cover the rest.
#include <sstream>
#include <string>
#include <vector>

#include "engine/internal/cryptoutil/mldsa.h"
#include "engine/internal/cryptoutil/testutil.h"
#include "tests/crosscheck/noble.h"

namespace kestrune::cryptoutil {
namespace {

using testing::hex;
using testing::toHex;

class MLDSANoble : public crosscheck::NobleTest {};

struct MLDSARow {
  MLDSAParams p;
  std::string name;
  Bytes xi, msg, ctx;
  bool deterministic;  // rnd all zero, noble with extraEntropy false
  Bytes rnd;
  size_t tamperBit;  // bit of the signature that is changed
};

int setNumber(MLDSAParams p) {
  return p == MLDSAParams::MLDSA44 ? 44 : p == MLDSAParams::MLDSA65 ? 65 : 87;
}

std::string hexOrDash(ByteView b) {
  return b.empty() ? "-" : toHex(b);
}

Bytes randomOf(size_t n) {
  Bytes b(n);
  randomBytes(b);
  return b;
}

std::vector<MLDSARow> rows() {
  std::vector<MLDSARow> out;
  const MLDSAParams sets[] = {MLDSAParams::MLDSA44, MLDSAParams::MLDSA65, MLDSAParams::MLDSA87};
  for (MLDSAParams p : sets) {
    const std::string set(MLDSAName(p));
    const size_t sigBits = MLDSASizesOf(p).signature * 8;
    out.push_back(
        {p, set + " zero seed, empty message and context, deterministic", Bytes(32), {}, {}, true, Bytes(32), 0});
    out.push_back({p, set + " all-one seed, context of 255 octets", Bytes(32, 0xff), testing::bytesOf("abc"),
                   Bytes(255, 0x5c), false, Bytes(32, 0xff), sigBits - 1});
    out.push_back({p, set + " counting seed, long message",
                   hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), Bytes(5000, 0x33),
                   testing::bytesOf("IKEv2"), false,
                   hex("7c9935a0b07694aa0c6d10e4db6b1add2fd81a25ccb148032dcd739936737f2d"), sigBits / 2});
    for (int i = 0; i < 10; ++i) {
      Bytes rndBytes = randomOf(3);
      out.push_back({p, set + " random " + std::to_string(i), randomOf(32), randomOf(1 + rndBytes[0] * 4),
                     randomOf(rndBytes[1]), false, randomOf(32), (size_t{rndBytes[2]} * 977) % sigBits});
    }
  }
  return out;
}

TEST_F(MLDSANoble, AgreesWithNoble) {
  struct Ours {
    MLDSAKeyPair kp;
    Bytes fixed, random, tampered;
  };
  const std::vector<MLDSARow> kRows = rows();
  std::vector<Ours> ours;
  std::ostringstream input;
  for (const auto& r : kRows) {
    auto kp = MLDSAKeyFromSeed(r.p, r.xi);
    ASSERT_TRUE(kp) << r.name << ": " << kp.error().message();
    auto fixed = MLDSASignWith(r.p, kp->privateKey, r.msg, r.ctx, r.rnd);
    ASSERT_TRUE(fixed) << r.name << ": " << fixed.error().message();
    auto random = MLDSASign(r.p, kp->privateKey, r.msg, r.ctx);
    ASSERT_TRUE(random) << r.name << ": " << random.error().message();
    Bytes tampered = *random;
    tampered[r.tamperBit / 8] ^= static_cast<uint8_t>(1u << (r.tamperBit % 8));
    input << setNumber(r.p) << ' ' << toHex(r.xi) << ' ' << hexOrDash(r.msg) << ' ' << hexOrDash(r.ctx) << ' '
          << (r.deterministic ? std::string("det") : toHex(r.rnd)) << ' ' << toHex(*random) << ' ' << toHex(tampered)
          << '\n';
    ours.push_back({*kp, *fixed, *random, tampered});
  }

  auto [ok, out] = crosscheck::runNode("mldsa.mjs", input.str());
  ASSERT_TRUE(ok) << "node failed: " << out;

  std::istringstream lines(out);
  for (size_t i = 0; i < kRows.size(); ++i) {
    const MLDSARow& r = kRows[i];
    const Ours& o = ours[i];
    std::string pk, sk, sigFixed, sigOwn, okOurs, okTampered;
    ASSERT_TRUE(lines >> pk >> sk >> sigFixed >> sigOwn >> okOurs >> okTampered) << r.name << ": " << out;

    EXPECT_EQ(toHex(o.kp.publicKey), pk) << r.name;
    EXPECT_EQ(toHex(o.kp.privateKey), sk) << r.name;
    EXPECT_EQ(toHex(o.fixed), sigFixed) << r.name;
    EXPECT_EQ(okOurs, "1") << r.name << ": noble rejects our signature";
    EXPECT_EQ(okTampered, "0") << r.name << ": noble accepts our signature with bit " << r.tamperBit << " changed";

    Bytes nobleSig = hex(sigOwn);
    auto v = MLDSAVerify(r.p, o.kp.publicKey, r.msg, r.ctx, nobleSig);
    EXPECT_TRUE(v) << r.name << ": our verification of noble's signature: " << v.error().message();
    nobleSig[r.tamperBit / 8] ^= static_cast<uint8_t>(1u << (r.tamperBit % 8));
    auto bad = MLDSAVerify(r.p, o.kp.publicKey, r.msg, r.ctx, nobleSig);
    EXPECT_FALSE(bad) << r.name << ": noble's signature with bit " << r.tamperBit << " changed verifies";
    auto badOurs = MLDSAVerify(r.p, o.kp.publicKey, r.msg, r.ctx, o.tampered);
    EXPECT_FALSE(badOurs) << r.name << ": our signature with bit " << r.tamperBit << " changed verifies";
  }
}

}  // namespace
}  // namespace kestrune::cryptoutil
