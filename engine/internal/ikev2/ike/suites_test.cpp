/*
 * Pins down the pure functions of suite negotiation: the offered lists, the choice of a suite, the
 * check of an answer, the derivation of keys and the drawing of SPIs. Proposals are turned into
 * short strings by render, so an expected value shows transform order and key lengths at once. Key
 * derivation is compared with prfPlus, a second implementation written here on single PRF
 * applications, fed with seeds joined by cat. SPI redraws are made repeatable by scripted, which
 * replaces the system's random source with listed values.
 */
#include "engine/internal/ikev2/ike/suites.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

namespace kestrune::ike {
namespace {

using payload::Proposal;
using payload::ProtocolID;
using payload::Transform;
using payload::TransformType;

// "1 ENCR20/256 PRF5 INTEG12 DH31 ESN0" style rendering of one proposal.
std::string render(const Proposal& p) {
  // The name table is indexed by the numeric transform type, so it works only while ENCR to ADDKE1
  // keep the values 1 to 6; a new type needs an entry here first.
  std::string s = fmt::format("{}", p.Num);
  for (const Transform& t : p.Transforms) {
    static const char* names[] = {"?", "ENCR", "PRF", "INTEG", "DH", "ESN", "ADDKE1"};
    s += fmt::format(" {}{}", names[static_cast<int>(t.Type)], t.ID);
    // ENCR 28 has one fixed key size, so no length is printed. For other ciphers a length of 0
    // still shows, as in "ENCR12/0", which lets a case tell a missing length from 256.
    if (t.Type == TransformType::ENCR && t.ID != 28) s += fmt::format("/{}", t.KeyLen);
  }
  return s;
}

std::vector<std::string> render(const std::vector<Proposal>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(render(p));
  return out;
}

TEST(Proposals, OffersInWireOrder) {
  const std::string wide = " DH31 DH19 DH20 DH21 DH14 DH15 DH16";
  // Order matters as much as content, because the selection functions take the first usable entry.
  // INTEG appears only in the ENCR12 proposals: an AEAD cipher brings its own integrity, so the
  // two kinds cannot share a proposal.
  EXPECT_EQ(render(wideIKEProposals()), (std::vector<std::string>{
                                            "1 ENCR20/256 PRF5 PRF6 PRF7" + wide,
                                            "2 ENCR20/128 PRF5 PRF6" + wide,
                                            "3 ENCR28 PRF5 PRF6 PRF7" + wide,
                                            "4 ENCR12/256 PRF5 PRF6 PRF7 PRF2 INTEG12 INTEG13 INTEG14 INTEG2" + wide,
                                            "5 ENCR12/128 PRF5 PRF2 INTEG12 INTEG2" + wide,
                                        }));
  // The default list folds the three AEAD ciphers into one proposal and leaves CBC in a second
  // one, since only CBC needs INTEG.
  EXPECT_EQ(render(DefaultIKEProposals()),
            (std::vector<std::string>{"1 ENCR20/256 ENCR20/128 ENCR28 PRF5 PRF6 PRF7 DH31 DH19 DH20 DH14",
                                      "2 ENCR12/256 PRF5 PRF6 PRF7 INTEG12 DH31 DH19 DH20 DH14"}));
  const uint8_t spi[] = {0xc0, 0xff, 0xee, 0x01};
  auto esp = wideESPProposals(spi);
  EXPECT_EQ(render(esp), (std::vector<std::string>{"1 ENCR20/256 ESN0", "2 ENCR20/128 ESN0", "3 ENCR28 ESN0",
                                                   "4 ENCR12/256 INTEG12 ESN0", "5 ENCR12/256 INTEG2 ESN0",
                                                   "6 ENCR12/128 INTEG12 ESN0", "7 ENCR12/128 INTEG2 ESN0",
                                                   "8 ENCR12/256 INTEG13 ESN0", "9 ENCR12/256 INTEG14 ESN0"}));
  // The inbound SPI must be in each ESP proposal, because the peer may pick whichever it likes and
  // the SPI has to be known for that one.
  for (const auto& p : esp) {
    EXPECT_EQ(p.Protocol, ProtocolID::ESP);
    EXPECT_EQ(p.SPI, Bytes(std::begin(spi), std::end(spi)));
  }
  EXPECT_EQ(render(rekeyESPProposals(spi)),
            (std::vector<std::string>{"1 ENCR20/256 ENCR20/128 ENCR28 ESN0", "2 ENCR12/256 INTEG12 ESN0"}));
  // IKE proposals come without an SPI; a caller that needs one adds it to its own copy.
  for (const auto& p : wideIKEProposals()) {
    EXPECT_EQ(p.Protocol, ProtocolID::IKE);
    EXPECT_TRUE(p.SPI.empty());
  }
}

TEST(Proposals, EveryCallIsIndependent) {
  auto a = wideIKEProposals();
  // Changing the first list must leave the second untouched. The size expected below is 11, from 1
  // ENCR, 3 PRF and 7 DH; a list shared between calls would give 12 because of the added ADDKE1.
  a[0].SPI = {1, 2, 3};
  a[0].Transforms.push_back({TransformType::ADDKE1, 36, 0});
  auto b = wideIKEProposals();
  EXPECT_TRUE(b[0].SPI.empty());
  EXPECT_EQ(b[0].Transforms.size(), 1u + 3u + 7u);
}

Proposal ike(uint8_t num, std::vector<Transform> ts) { return Proposal{num, ProtocolID::IKE, {}, std::move(ts)}; }

TEST(SelectIKESuite, Cases) {
  constexpr auto E = TransformType::ENCR, P = TransformType::PRF, I = TransformType::INTEG, D = TransformType::DH;
  struct Case {
    const char* name;
    std::vector<Proposal> offer;
    const char* want;  // rendered chosen proposal, or nullptr for no choice
  };
  // Two kinds of bad ENCR behave differently. An unknown ID such as 3 is passed over and the next
  // ENCR is tried, while a known cipher with an impossible length, 20 with 512 bits, drops the
  // whole proposal even though 20 with 128 bits follows. In the AEAD case the offered INTEG 12
  // must vanish from the chosen proposal. A CBC length of 0 is accepted and stays 0 in the result,
  // so the answer repeats what was received.
  const Case cases[] = {
      {"AEAD first ignores INTEG", {ike(1, {{E, 20, 256}, {E, 12, 256}, {P, 5, 0}, {I, 12, 0}, {D, 19, 0}})},
       "1 ENCR20/256 PRF5 DH19"},
      {"CBC without INTEG is skipped",
       {ike(1, {{E, 12, 256}, {P, 5, 0}, {D, 19, 0}}), ike(2, {{E, 28, 0}, {P, 7, 0}, {D, 31, 0}})}, "2 ENCR28 PRF7 DH31"},
      {"GCM 192 is valid AES", {ike(3, {{E, 20, 192}, {P, 6, 0}, {D, 20, 0}})}, "3 ENCR20/192 PRF6 DH20"},
      {"GCM 512 skips the proposal, later ENCR not tried",
       {ike(1, {{E, 20, 512}, {E, 20, 128}, {P, 5, 0}, {D, 19, 0}}), ike(2, {{E, 12, 128}, {P, 2, 0}, {I, 2, 0}, {D, 14, 0}})},
       "2 ENCR12/128 PRF2 INTEG2 DH14"},
      {"CBC without key length is AES-256", {ike(4, {{E, 12, 0}, {P, 5, 0}, {I, 14, 0}, {D, 21, 0}})},
       "4 ENCR12/0 PRF5 INTEG14 DH21"},
      {"unknown IDs are passed over", {ike(1, {{E, 3, 0}, {E, 20, 128}, {P, 4, 0}, {P, 5, 0}, {D, 2, 0}, {D, 15, 0}})},
       "1 ENCR20/128 PRF5 DH15"},
      {"ESP proposals are skipped", {Proposal{1, ProtocolID::ESP, {}, {{E, 20, 256}, {P, 5, 0}, {D, 19, 0}}}}, nullptr},
      {"no DH", {ike(1, {{E, 20, 256}, {P, 5, 0}})}, nullptr},
      {"no PRF", {ike(1, {{E, 20, 256}, {D, 19, 0}})}, nullptr},
      {"empty", {}, nullptr},
  };
  for (const auto& c : cases) {
    auto got = SelectIKESuite(c.offer);
    // A null want means that no proposal fits. The error must match ErrNoIKEProposal by identity
    // as well as by text, since callers can test for either.
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), ErrNoIKEProposal));
      EXPECT_EQ(got.error().message(), "ike: no acceptable IKE proposal");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(render(got->chosen), c.want) << c.name;
    EXPECT_TRUE(got->chosen.SPI.empty());
  }
}

TEST(SelectIKESuite, SuiteSizes) {
  auto gcm = SelectIKESuite(wideIKEProposals());
  ASSERT_TRUE(gcm.has_value());
  EXPECT_EQ(gcm->suite.EncrID, 20);
  // The encryption key length covers more than the cipher key: 256 bits make 32 octets, and
  // AES-GCM takes 4 further octets of key material as salt, giving 36. CBC has no salt, so 128
  // bits below give just 16.
  EXPECT_EQ(gcm->suite.encKeyLen(), 36u);
  EXPECT_EQ(gcm->suite.integKeyLen(), 0u);
  EXPECT_EQ(gcm->suite.PRF->Size(), 32u);
  EXPECT_EQ(gcm->suite.DHID, 31);
  EXPECT_FALSE(gcm->suite.Integ.has_value());

  auto cbc = buildSuite(12, 128, 2, 2, 14);
  ASSERT_TRUE(cbc.has_value());
  EXPECT_EQ(cbc->encKeyLen(), 16u);
  EXPECT_EQ(cbc->integKeyLen(), 20u);
  EXPECT_EQ(cbc->PRF->Size(), 20u);
  EXPECT_FALSE(buildSuite(12, 128, 5, 0, 14).has_value());  // CBC needs integrity
  EXPECT_FALSE(buildSuite(99, 0, 5, 0, 14).has_value());
}

TEST(SelectESPSuite, ChoosesAndNormalisesESN) {
  constexpr auto E = TransformType::ENCR, I = TransformType::INTEG, N = TransformType::ESN;
  const Bytes spi = {1, 2, 3, 4};
  // Proposal 1 has the wrong protocol and proposal 2 is CBC without INTEG, so the third wins.
  // There INTEG 99 is unknown and passed over for 12. ESN 1 is the only value offered, yet the
  // chosen proposal reports ESN 0: selection normalises the value, so it cannot reveal that a peer
  // picked ESN 1.
  std::vector<Proposal> offer = {
      Proposal{1, ProtocolID::IKE, {}, {{E, 20, 256}}},
      Proposal{2, ProtocolID::ESP, spi, {{E, 12, 256}, {N, 0, 0}}},         // CBC without INTEG
      Proposal{3, ProtocolID::ESP, spi, {{E, 12, 128}, {I, 99, 0}, {I, 12, 0}, {N, 1, 0}}},  // only ESN 1 offered
  };
  auto got = SelectESPSuite(offer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(render(got->chosen), "3 ENCR12/128 INTEG12 ESN0");
  EXPECT_EQ(got->chosen.SPI, spi);
  EXPECT_EQ(got->suite.encKeyLen(), 16u);
  EXPECT_EQ(got->suite.integKeyLen(), 32u);

  auto aead = SelectESPSuite(wideESPProposals(spi));
  ASSERT_TRUE(aead.has_value());
  EXPECT_EQ(render(aead->chosen), "1 ENCR20/256 ESN0");
  EXPECT_EQ(aead->suite.encKeyLen(), 36u);

  // 100 bits is no AES key size, and with no other proposal to fall back on the selection must
  // fail.
  std::vector<Proposal> bad = {Proposal{1, ProtocolID::ESP, spi, {{E, 20, 100}}}};
  auto none = SelectESPSuite(bad);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "ike: no acceptable ESP proposal");
}

// prf+ computed here from single PRF applications, independently of Plus.
Bytes prfPlus(const cryptoutil::PRF& prf, ByteView key, ByteView seed, size_t n) {
  // Block i is prf(key, previous block | seed | i), with an empty previous block for i = 1. For
  // 168 octets and a 32-octet PRF the loop makes 6 blocks, 192 octets, and cuts the tail. The
  // counter is a single octet, so n may not exceed 255 blocks.
  Bytes out, t;
  for (uint8_t i = 1; out.size() < n; i++) {
    Bytes in = t;
    in.insert(in.end(), seed.begin(), seed.end());
    in.push_back(i);
    t = *prf.Apply(key, in);
    out.insert(out.end(), t.begin(), t.end());
  }
  out.resize(n);
  return out;
}

Bytes cat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(DeriveIKEKeys, LayoutOfTheKeySet) {
  auto suite = buildSuite(20, 256, 5, 0, 19);
  ASSERT_TRUE(suite.has_value());
  const auto& prf = *suite->PRF;
  const Bytes shared(32, 0x5a), ni(32, 0x11), nr(32, 0x22);
  const uint64_t spii = 0x0102030405060708ULL, spir = 0xa1a2a3a4a5a6a7a8ULL;
  auto got = DeriveIKEKeys(prf, shared, ni, spii, spir, nr, suite->encKeyLen(), suite->integKeyLen());
  ASSERT_TRUE(got.has_value());
  // In a first exchange the joined nonces are the PRF key and the shared secret is the data.
  // Swapping them would still give 32 octets, but keys the peer does not have.
  EXPECT_EQ(got->SKEYSEED, *prf.Apply(cat({ni, nr}), shared));
  const SAKeys& k = got->keys;
  EXPECT_EQ(k.SKd.size(), 32u);
  EXPECT_TRUE(k.SKai.empty());
  EXPECT_TRUE(k.SKar.empty());
  EXPECT_EQ(k.SKei.size(), 36u);
  EXPECT_EQ(k.SKer.size(), 36u);
  EXPECT_EQ(k.SKpi.size(), 32u);
  EXPECT_EQ(k.SKpr.size(), 32u);
  // Both SPIs enter the seed as 8 big-endian octets, initiator first. The distinct octets make a
  // reversed byte order or swapped SPIs visible.
  const uint8_t spis[] = {1, 2, 3, 4, 5, 6, 7, 8, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8};
  // 168 is the sum of the seven keys: 32 for SKd, nothing for the two integrity keys, 2 * 36 for
  // encryption and 2 * 32 for SKpi and SKpr.
  Bytes want = prfPlus(prf, got->SKEYSEED, cat({ni, nr, spis}), 168);
  EXPECT_EQ(cat({k.SKd, k.SKai, k.SKar, k.SKei, k.SKer, k.SKpi, k.SKpr}), want);

  // With integrity keys the order is SKd, SKai, SKar, SKei, SKer, SKpi, SKpr.
  auto cbc = buildSuite(12, 128, 2, 2, 14);
  // Here the integrity keys are present, so the total is 60 + 32 + 40 = 132 octets. Joining the
  // keys in order and comparing with one prf+ stream shows that they are cut without gaps or
  // overlap.
  auto k2 = DeriveIKEKeys(*cbc->PRF, shared, ni, spii, spir, nr, cbc->encKeyLen(), cbc->integKeyLen());
  ASSERT_TRUE(k2.has_value());
  Bytes want2 = prfPlus(*cbc->PRF, k2->SKEYSEED, cat({ni, nr, spis}), 3 * 20 + 2 * 16 + 2 * 20);
  const SAKeys& c = k2->keys;
  EXPECT_EQ(c.SKai.size(), 20u);
  EXPECT_EQ(c.SKei.size(), 16u);
  EXPECT_EQ(cat({c.SKd, c.SKai, c.SKar, c.SKei, c.SKer, c.SKpi, c.SKpr}), want2);
}

TEST(DeriveRekeyedIKEKeys, SeedFromOldSKd) {
  auto prf = *buildSuite(20, 128, 6, 0, 31)->PRF;
  // The nonces differ in length and content, so exchanging them changes the result.
  const Bytes oldSKd(48, 0x33), shared(32, 0x44), ni(16, 0x55), nr(24, 0x66);
  auto got = DeriveRekeyedIKEKeys(prf, oldSKd, shared, 7, 9, ni, nr, 20, 0);
  ASSERT_TRUE(got.has_value());
  // On a rekey the old SKd is the PRF key and the shared secret moves to the front of the data,
  // before the nonces. The new SPIs, 7 and 9, enter only in the later expansion.
  Bytes seed = *prf.Apply(oldSKd, cat({shared, ni, nr}));
  auto want = expandIKEKeys(prf, seed, ni, 7, 9, nr, 20, 0);
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(got->SKd, want->SKd);
  EXPECT_EQ(got->SKer, want->SKer);
  EXPECT_EQ(got->SKpr, want->SKpr);
}

TEST(DeriveChildKeys, KeymatLayout) {
  // This proposal has no ESN transform and is still selected; selection does not insist on one,
  // while checkChosenProposal does when ESN was offered.
  auto esp = SelectESPSuite(std::vector<Proposal>{
      Proposal{6, ProtocolID::ESP, {9, 9, 9, 9}, {{TransformType::ENCR, 12, 128}, {TransformType::INTEG, 12, 0}}}});
  ASSERT_TRUE(esp.has_value());
  auto prf = *buildSuite(20, 256, 5, 0, 19)->PRF;
  const Bytes skd(32, 0x77), ni(32, 1), nr(32, 2);
  // KEYMAT has to serve both directions: 2 * (16 + 32) = 96 octets.
  size_t n = 2 * (esp->suite.encKeyLen() + esp->suite.integKeyLen());
  ASSERT_EQ(n, 96u);
  // An empty shared secret stands for a Child SA without its own key exchange, so the seed is just
  // Ni | Nr.
  auto km = DeriveChildKeys(prf, skd, {}, n, ni, nr);
  ASSERT_TRUE(km.has_value());
  EXPECT_EQ(*km, prfPlus(prf, skd, cat({ni, nr}), 96));
  // The cut runs encryption then integrity for one direction, then the same for the other: 0 to
  // 16, 16 to 48, 48 to 64 and 64 to 96.
  ChildKeys k = splitChildKeys(*km, 16, 32);
  EXPECT_EQ(k.outEnc, Bytes(km->begin(), km->begin() + 16));
  EXPECT_EQ(k.outInteg, Bytes(km->begin() + 16, km->begin() + 48));
  EXPECT_EQ(k.inEnc, Bytes(km->begin() + 48, km->begin() + 64));
  EXPECT_EQ(k.inInteg, Bytes(km->begin() + 64, km->end()));

  const Bytes g(32, 0x99);
  // With a key exchange the shared secret leads the seed. Asking for 40 octets also covers a
  // length that ends inside the second 32-octet block.
  EXPECT_EQ(*DeriveChildKeys(prf, skd, g, 40, ni, nr), prfPlus(prf, skd, cat({g, ni, nr}), 40));
}

TEST(SPIs, NeverZeroAndVaried) {
  std::set<uint64_t> ike;
  std::set<uint32_t> child;
  for (int i = 0; i < 64; i++) {
    uint64_t a = newIKESPI();
    uint32_t b = newChildSPI();
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    ike.insert(a);
    child.insert(b);
  }
  // Demanding more than 60 distinct values out of 64 catches a stuck or badly seeded source while
  // tolerating a rare repeat.
  EXPECT_GT(ike.size(), 60u);
  EXPECT_GT(child.size(), 60u);
}

// A random source that hands out scripted draws, one per call, big-endian.
RandomSource scripted(std::vector<uint64_t> draws, size_t* calls) {
  // The value is written from the last octet backwards, so 0xc0ffee01 fills four octets as c0 ff
  // ee 01. The counter lives with the caller, who reads it after the call and must keep it alive.
  // A draw beyond the script makes at() throw, so a function that redraws too often fails instead
  // of looping.
  return [draws = std::move(draws), calls](std::span<uint8_t> out) {
    uint64_t v = draws.at((*calls)++);
    for (size_t i = out.size(); i-- > 0; v >>= 8) out[i] = static_cast<uint8_t>(v);
  };
}

TEST(SPIs, DrawnAgainWhileUnusable) {
  struct Case {
    const char* name;
    std::vector<uint64_t> draws;
    uint32_t want;
  };
  // 1 to 255 are reserved by RFC 4303 section 2.1, 0 is no SPI at all.
  const Case kCases[] = {
      {"first draw usable", {0xc0ffee01}, 0xc0ffee01},
      {"zero, then reserved values", {0, 1, 255, 256}, 256},
      {"top of the range", {0xffffffff}, 0xffffffff},
  };
  for (const Case& c : kCases) {
    size_t calls = 0;
    EXPECT_EQ(newChildSPI(scripted(c.draws, &calls)), c.want) << c.name;
    // The count proves that drawing stops at the first usable value: 0, 1 and 255 are refused and
    // 256 is taken on the fourth draw.
    EXPECT_EQ(calls, c.draws.size()) << c.name;
  }
  size_t calls = 0;
  EXPECT_EQ(newIKESPI(scripted({0, 0, 1}, &calls)), 1u);  // only zero is unusable for IKE
  EXPECT_EQ(calls, 3u);
}

TEST(CheckChosenProposal, AnswerMustBeAnOfferedProposalCutDown) {
  const std::vector<Proposal> esp = wideESPProposals(Bytes{1, 2, 3, 4});
  const std::vector<Proposal> ike = wideIKEProposals();
  auto answer = [](uint8_t num, ProtocolID proto, std::vector<Transform> ts) {
    // The answers carry no SPI although the offers do, so the accepted cases also show that the
    // SPI is not compared.
    return std::vector<Proposal>{Proposal{num, proto, {}, std::move(ts)}};
  };
  const Transform gcm256{TransformType::ENCR, 20, 256}, esn0{TransformType::ESN, 0, 0};
  const Transform cbc256{TransformType::ENCR, 12, 256}, sha256{TransformType::INTEG, 12, 0};
  const Transform prf5{TransformType::PRF, 5, 0}, dh31{TransformType::DH, 31, 0};
  struct Case {
    const char* name;
    // Held by reference, so the two offer lists above must outlive the table.
    const std::vector<Proposal>& offered;
    std::vector<Proposal> answer;
    const char* want;  // "" = accepted
  };
  // A transform is judged against the proposal with the answered number, not the whole offer: ENCR
  // 12 is offered in proposal 4 but refused under number 1. ESN 1 has to be caught here because
  // SelectESPSuite would report it as 0. Number 10 is just past the nine ESP proposals. In the
  // case of two proposals both are valid by themselves, and their number alone is the fault.
  const Case kCases[] = {
      {"ESP GCM", esp, answer(1, ProtocolID::ESP, {gcm256, esn0}), ""},
      {"ESP CBC with INTEG, any order", esp, answer(4, ProtocolID::ESP, {esn0, sha256, cbc256}), ""},
      {"IKE GCM", ike, answer(1, ProtocolID::IKE, {gcm256, prf5, dh31}), ""},
      {"ESN 1 was not offered", esp, answer(1, ProtocolID::ESP, {gcm256, {TransformType::ESN, 1, 0}}),
       "ike: responder chose ESN 1, which was not offered"},
      {"no ESN", esp, answer(1, ProtocolID::ESP, {gcm256}), "ike: responder chose 0 ESN transforms instead of one"},
      {"ESN twice", esp, answer(1, ProtocolID::ESP, {gcm256, esn0, esn0}),
       "ike: responder chose 2 ESN transforms instead of one"},
      {"key length not offered", esp, answer(1, ProtocolID::ESP, {{TransformType::ENCR, 20, 192}, esn0}),
       "ike: responder chose ENCR 20 (192 bits), which was not offered"},
      {"cipher of another proposal", esp, answer(1, ProtocolID::ESP, {cbc256, sha256, esn0}),
       "ike: responder chose ENCR 12 (256 bits), which was not offered"},
      {"INTEG with an AEAD cipher", esp, answer(1, ProtocolID::ESP, {gcm256, sha256, esn0}),
       "ike: responder chose INTEG 12, which was not offered"},
      {"group not offered", ike, answer(1, ProtocolID::IKE, {gcm256, prf5, {TransformType::DH, 2, 0}}),
       "ike: responder chose DH 2, which was not offered"},
      {"extra key exchange", ike, answer(1, ProtocolID::IKE, {gcm256, prf5, dh31, {TransformType::ADDKE1, 36, 0}}),
       "ike: responder chose ADDKE1 36, which was not offered"},
      {"no PRF", ike, answer(1, ProtocolID::IKE, {gcm256, dh31}),
       "ike: responder chose 0 PRF transforms instead of one"},
      {"unknown number", esp, answer(10, ProtocolID::ESP, {gcm256, esn0}),
       "ike: responder chose proposal 10, which was not offered"},
      {"other protocol", esp, answer(1, ProtocolID::IKE, {gcm256, esn0}),
       "ike: responder chose proposal 1, which was not offered"},
      {"two proposals", esp, {esp[0], esp[1]}, "ike: responder answered with 2 proposals instead of one"},
      {"none", esp, {}, "ike: responder answered with 0 proposals instead of one"},
  };
  for (const Case& c : kCases) {
    base::Error e = checkChosenProposal(c.offered, c.answer);
    EXPECT_EQ(e ? e.message() : "", c.want) << c.name;
  }
}

}  // namespace
}  // namespace kestrune::ike
