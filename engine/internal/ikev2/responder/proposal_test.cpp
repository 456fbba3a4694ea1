#include "engine/internal/ikev2/responder/proposal.h"

#include <gtest/gtest.h>

namespace kestrune::responder {
namespace {

using payload::Bytes;
using payload::Proposal;
using payload::ProtocolID;
using payload::Transform;
using payload::TransformType;

constexpr TransformType E = TransformType::ENCR, P = TransformType::PRF, I = TransformType::INTEG,
                        D = TransformType::DH, N = TransformType::ESN;

Proposal prop(uint8_t num, ProtocolID proto, std::vector<Transform> ts, Bytes spi = {}) {
  return Proposal{num, proto, std::move(spi), std::move(ts)};
}
Proposal ikeP(uint8_t num, std::vector<Transform> ts) { return prop(num, ProtocolID::IKE, std::move(ts)); }

TEST(ChooseIKE, Table) {
  const Transform gcm256{E, 20, 256}, gcm128{E, 20, 128}, cbc256{E, 12, 256}, chacha{E, 28, 0};
  const Transform sha256{P, 5, 0}, sha384{P, 6, 0}, hmac256{I, 12, 0};
  const Transform x25519{D, 31, 0}, p256{D, 19, 0}, modp2048{D, 14, 0};
  const Transform mlkem768{TransformType::ADDKE1, 36, 0}, addke35{TransformType::ADDKE1, 35, 0};
  struct Case {
    const char* name;
    std::vector<Proposal> mine, offered;
    uint16_t ke;
    std::optional<Proposal> want;    // the answer
    std::optional<uint16_t> askFor;  // INVALID_KE_PAYLOAD
  } cases[] = {
      {"our first choice among theirs",
       {ikeP(1, {gcm128, gcm256, sha384, sha256, p256, x25519})},
       {ikeP(7, {gcm256, gcm128, sha256, sha384, x25519, p256})},
       31,
       ikeP(7, {gcm128, sha384, x25519}),
       {}},
      {"our preference order over the peer's",
       {ikeP(1, {cbc256, sha256, hmac256, x25519}), ikeP(2, {gcm256, sha256, x25519})},
       {ikeP(1, {gcm256, sha256, x25519}), ikeP(2, {cbc256, sha256, hmac256, x25519})},
       31,
       ikeP(2, {cbc256, sha256, hmac256, x25519}),
       {}},
      {"key length must match",
       {ikeP(1, {gcm128, sha256, x25519})},
       {ikeP(1, {gcm256, sha256, x25519})},
       31,
       {},
       {}},
      {"the peer's KE group when both list it",
       {ikeP(1, {gcm256, sha256, p256, x25519})},
       {ikeP(1, {gcm256, sha256, x25519, p256})},
       31,
       ikeP(1, {gcm256, sha256, x25519}),
       {}},
      {"another group wanted",
       {ikeP(1, {gcm256, sha256, p256})},
       {ikeP(1, {gcm256, sha256, x25519, p256, modp2048})},
       31,
       {},
       19},
      {"our favourite of the shared groups is asked for",
       {ikeP(1, {gcm256, sha256, modp2048, p256})},
       {ikeP(1, {gcm256, sha256, x25519, p256, modp2048})},
       31,
       {},
       14},
      {"no shared group", {ikeP(1, {gcm256, sha256, modp2048})}, {ikeP(1, {gcm256, sha256, x25519})}, 31, {}, {}},
      {"no shared cipher", {ikeP(1, {chacha, sha256, x25519})}, {ikeP(1, {gcm256, sha256, x25519})}, 31, {}, {}},
      {"CBC needs integrity", {ikeP(1, {cbc256, sha256, hmac256, x25519})}, {ikeP(1, {cbc256, sha256, x25519})}, 31, {}, {}},
      {"a type we do not list", {ikeP(1, {gcm256, sha256, x25519})}, {ikeP(1, {gcm256, sha256, x25519, {N, 0, 0}})}, 31, {}, {}},
      {"an ESP proposal is no IKE proposal",
       {ikeP(1, {gcm256, sha256, x25519})},
       {prop(1, ProtocolID::ESP, {gcm256, sha256, x25519})},
       31,
       {},
       {}},
      {"nothing offered", {ikeP(1, {gcm256, sha256, x25519})}, {}, 31, {}, {}},
      {"ML-KEM-768 taken when both list it",
       {ikeP(1, {gcm256, sha256, x25519, mlkem768})},
       {ikeP(1, {gcm256, sha256, x25519, mlkem768})},
       31,
       ikeP(1, {gcm256, sha256, x25519, mlkem768}),
       {}},
      {"an ADDKE1 we do not list is left out",
       {ikeP(1, {gcm256, sha256, x25519})},
       {ikeP(1, {gcm256, sha256, x25519, mlkem768})},
       31,
       ikeP(1, {gcm256, sha256, x25519}),
       {}},
      {"no ADDKE1 offered: a classical answer",
       {ikeP(1, {gcm256, sha256, x25519, mlkem768})},
       {ikeP(1, {gcm256, sha256, x25519})},
       31,
       ikeP(1, {gcm256, sha256, x25519}),
       {}},
      {"no shared ADDKE1 method",
       {ikeP(1, {gcm256, sha256, x25519, mlkem768})},
       {ikeP(1, {gcm256, sha256, x25519, addke35})},
       31,
       {},
       {}},
  };
  for (const Case& c : cases) {
    auto got = chooseIKE(c.mine, c.offered, c.ke);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->Chosen, *c.want) << c.name;
      EXPECT_EQ(got->Suite.DHID, c.ke) << c.name;
      // What the initiator's own check of an answer says.
      EXPECT_FALSE(ike::checkChosenProposal(c.offered, std::span<const Proposal>(&got->Chosen, 1))) << c.name;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(wantedGroup(got.error()), c.askFor) << c.name << ": " << got.error().message();
    if (!c.askFor) {
      EXPECT_TRUE(errors::Is(got.error(), ErrNoProposalChosen)) << c.name;
    }
  }
}

TEST(ChooseIKE, DefaultsAcceptOurInitiatorsOffer) {
  auto got = chooseIKE(ikeProposalsOr({}), ike::wideIKEProposals(), 31);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(ike::checkChosenProposal(ike::wideIKEProposals(), std::span<const Proposal>(&got->Chosen, 1)));
}

TEST(ChooseESP, Table) {
  const Bytes spi = {0xca, 0xfe, 0x00, 0x01};
  const Transform gcm256{E, 20, 256}, cbc128{E, 12, 128}, cbc256{E, 12, 256}, hmac256{I, 12, 0}, sha1{I, 2, 0};
  const Transform noESN{N, 0, 0}, esn{N, 1, 0}, p256{D, 19, 0};
  auto esp = [&](uint8_t n, std::vector<Transform> ts, Bytes s) { return prop(n, ProtocolID::ESP, std::move(ts), std::move(s)); };
  struct Case {
    const char* name;
    std::vector<Proposal> mine, offered;
    std::optional<Proposal> want;
  } cases[] = {
      {"AEAD with ESN none", {esp(1, {gcm256, noESN}, {})}, {esp(3, {gcm256, noESN, esn}, spi)}, esp(3, {gcm256, noESN}, spi)},
      {"CBC with our integrity",
       {esp(1, {cbc256, hmac256, sha1, noESN}, {})},
       {esp(1, {cbc128, cbc256, sha1, hmac256, noESN}, spi)},
       esp(1, {cbc256, hmac256, noESN}, spi)},
      {"key exchange transforms are passed over",
       {esp(1, {gcm256, noESN}, {})},
       {esp(2, {gcm256, p256, noESN}, spi)},
       esp(2, {gcm256, noESN}, spi)},
      {"no ESN type offered", {esp(1, {gcm256, noESN}, {})}, {esp(1, {gcm256}, spi)}, esp(1, {gcm256}, spi)},
      {"extended sequence numbers only", {esp(1, {gcm256, noESN}, {})}, {esp(1, {gcm256, esn}, spi)}, {}},
      {"SPI of the wrong size", {esp(1, {gcm256, noESN}, {})}, {esp(1, {gcm256, noESN}, {1, 2})}, {}},
      {"no shared cipher", {esp(1, {gcm256, noESN}, {})}, {esp(1, {cbc128, sha1, noESN}, spi)}, {}},
  };
  for (const Case& c : cases) {
    auto got = chooseESP(c.mine, c.offered);
    if (!c.want) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(errors::Is(got.error(), ErrNoProposalChosen)) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Chosen, *c.want) << c.name;
  }
}

TEST(ChooseESP, DefaultsAcceptOurInitiatorsOffer) {
  const Bytes spi = {0, 0, 1, 0};
  auto got = chooseESP(espProposalsOr({}), ike::wideESPProposals(spi));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(ike::checkChosenProposal(ike::wideESPProposals(spi), std::span<const Proposal>(&got->Chosen, 1)));
  EXPECT_EQ(got->Suite.EncrID, 20);
}

}  // namespace
}  // namespace kestrune::responder
