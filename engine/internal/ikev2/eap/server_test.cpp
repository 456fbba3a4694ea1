/*
 * Checks the user file parser on good and bad text, then plays whole logins between the package's
 * own Peer and the Authenticator. The helper run carries packets between the two in memory and
 * records the authenticator's steps, which the tests compare with the expected outcome, names and
 * keys. The last test builds its packets by hand to reach cases the Peer does not produce, such as
 * an identity that differs from the user who logs in.
 */
#include "engine/internal/ikev2/eap/server.h"

#include <gtest/gtest.h>

#include "engine/internal/ikev2/eap/mschapv2.h"

namespace kestrune::eap {
namespace {

TEST(UserFile, Parse) {
  // The sample mixes CRLF and LF endings, outer blanks, a space inside a name and both hex cases;
  // both hashes must come out equal.
  auto users = ParseUserFile(
      "# name : NT hash\n"
      "\n"
      "User : 44EBBA8D5312B8D611474411F56989AE\r\n"
      "  bob smith :   44ebba8d5312b8d611474411f56989ae  \n");
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ(users->at("User"), ntPasswordHash("clientPass"));
  EXPECT_EQ(users->at("bob smith"), ntPasswordHash("clientPass"));

  struct Case {
    const char* text;
    const char* want;
  };
  // The blank first line in the " : HASH" case shows that skipped lines are counted. The two bad
  // hashes have 31 and 27 characters, so both stop at the length test.
  const Case kCases[] = {
      {"", "no user"},
      {"# only a comment\n", "no user"},
      {"User 44EBBA8D5312B8D611474411F56989AE\n", "line 1: not of the form \"NAME : HASH\""},
      {"\n : 44EBBA8D5312B8D611474411F56989AE\n", "line 2: no user name"},
      {"User : 44EBBA8D5312B8D611474411F56989A\n", "line 1: the hash is not 32 hex digits"},
      {"User : clientPassclientPassclientP\n", "line 1: the hash is not 32 hex digits"},
      {"a : 44EBBA8D5312B8D611474411F56989AE\na : 44EBBA8D5312B8D611474411F56989AE\n", "line 2: user \"a\" given twice"},
  };
  for (const auto& c : kCases) {
    auto r = ParseUserFile(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// The peer side of this package against the authenticator, packet by packet.
struct Exchange {
  std::vector<Authenticator::Step> steps;  // the authenticator's, in order
  // Set when the peer gives up; peerMSK then stays empty.
  base::Error peerErr;
  Bytes peerMSK;
};

// A good login takes four rounds: identity, challenge, success request and EAP-Success. A refused
// one ends in the third, when the peer returns an error for the Failure request. The limit of 8
// keeps a broken exchange from looping for ever.
Exchange run(Authenticator& a, std::string_view user, std::string_view password) {
  Exchange x;
  Peer peer(user, password);
  Bytes req = a.Start();
  EXPECT_EQ(Parse(req)->Type, kTypeIdentity);
  for (int round = 0; round < 8; round++) {
    auto step = peer.OnRequest(req);
    if (!step) {
      x.peerErr = step.error();
      // A peer told of a failure acknowledges it (as strongSwan and Windows do).
      auto p = Parse(req);
      // A plain EAP-Failure is not a request and gets no answer. The acknowledgement is the bare
      // OpCode, which is enough in the refused stage.
      if (p && p->Code == kRequest && p->Type == kTypeMSCHAPv2) {
        x.steps.push_back(a.OnPacket(Packet{kResponse, p->Identifier, kTypeMSCHAPv2, {kOpFailure}}.Marshal()));
      }
      return x;
    }
    // EAP-Success needs no answer, so the loop ends before anything is sent.
    if (step->Done) break;
    // A response to another request is ignored.
    Packet other = step->Reply;
    // The altered copy goes first, so the real reply after it also shows that the ignored packet
    // left the state as it was.
    other.Identifier++;
    EXPECT_TRUE(a.OnPacket(other.Marshal()).Reply.empty());
    x.steps.push_back(a.OnPacket(step->Reply.Marshal()));
    req = x.steps.back().Reply;
  }
  x.peerMSK = Bytes(peer.MSK().begin(), peer.MSK().end());
  return x;
}

TEST(Authenticator, Exchanges) {
  HashLookup lookup = [](std::string_view u) -> std::optional<base::Secret> {
    if (u == "alice") return ntPasswordHash("\xc3\xa4pfel");  // a non-ASCII password
    return std::nullopt;
  };
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    uint8_t last;  // EAP code of the authenticator's last packet
    std::string err;
  };
  // The unknown user comes with alice's correct password, so the name alone causes the refusal.
  const Case kCases[] = {
      {"right password", "alice", "\xc3\xa4pfel", kSuccess, ""},
      {"wrong password", "alice", "apfel", kFailure, "eap: credentials refused: wrong password for user \"alice\""},
      {"unknown user", "eve", "\xc3\xa4pfel", kFailure, "eap: credentials refused: no such user \"eve\""},
  };
  for (const auto& c : kCases) {
    Authenticator a(lookup, "gw");
    Exchange x = run(a, c.user, c.password);
    // Identity → Challenge, Response → Success/Failure request, its ack → EAP-Success/Failure.
    ASSERT_EQ(x.steps.size(), 3u) << c.name;
    EXPECT_EQ(a.Identity(), c.user) << c.name;
    auto challenge = Parse(x.steps[0].Reply);
    ASSERT_TRUE(challenge) << c.name;
    auto ch = ParseChallenge(challenge->Data);
    ASSERT_TRUE(ch) << c.name;
    EXPECT_EQ(ch->Name, (Bytes{'g', 'w'}));
    EXPECT_FALSE(x.steps[1].Done) << c.name;
    EXPECT_TRUE(x.steps[2].Done) << c.name;
    // EAP-Success and EAP-Failure are a bare header of 4 octets: code, identifier and a two-octet
    // length.
    EXPECT_EQ(x.steps[2].Reply.size(), 4u) << c.name;
    EXPECT_EQ(x.steps[2].Reply[0], c.last) << c.name;
    EXPECT_EQ(x.steps[2].Err ? x.steps[2].Err.message() : "", c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_FALSE(x.peerErr) << x.peerErr.message();
      // The two sides derive the key separately, so equality shows that they agree on hash,
      // response and key order.
      EXPECT_EQ(a.MSK(), x.peerMSK) << c.name;
      EXPECT_EQ(a.User(), c.user);
      auto outcome = Parse(x.steps[1].Reply);
      // The first 4 octets are OpCode, MS-CHAPv2-ID and MS-Length; the text starts behind them.
      std::string s(outcome->Data.begin() + 4, outcome->Data.end());
      EXPECT_EQ(s.rfind("S=", 0), 0u) << s;
    } else {
      EXPECT_TRUE(errors::Is(x.peerErr, ErrRejected)) << c.name << ": " << x.peerErr.message();
      // The key is derived after the response has matched, so a refused login never has one.
      EXPECT_TRUE(a.MSK().empty()) << c.name;
    }
  }
}

// Only an Identity answers the identity request; the user is the one the MS-CHAPv2 answer
// proves, whatever identity came first.
TEST(Authenticator, IdentityRound) {
  HashLookup lookup = [](std::string_view u) -> std::optional<base::Secret> {
    if (u == "mallory") return ntPasswordHash("m");
    return std::nullopt;
  };
  {
    Authenticator a(lookup, "gw");
    auto start = Parse(a.Start());
    // The right EAP type for a later round is still wrong here: the exchange ends at once with
    // EAP-Failure, without a Failure request first.
    auto step = a.OnPacket(Packet{kResponse, start->Identifier, kTypeMSCHAPv2, {kOpResponse}}.Marshal());
    EXPECT_TRUE(step.Done);
    EXPECT_EQ(step.Reply.size(), 4u);
    EXPECT_EQ(step.Err.message(), "eap: credentials refused: the peer answered the identity request with EAP type 26");
  }
  Authenticator a(lookup, "gw");
  auto start = Parse(a.Start());
  // The lookup does not know alice, yet the challenge must come: the identity is stored and not
  // looked up.
  auto ch = Parse(a.OnPacket(Packet{kResponse, start->Identifier, kTypeIdentity, Bytes{'a', 'l', 'i', 'c', 'e'}}.Marshal()).Reply);
  ASSERT_TRUE(ch);
  auto c = ParseChallenge(ch->Data);
  ASSERT_TRUE(c);
  // The name is part of what the response is computed over, so the authenticator must use this one
  // and not the identity.
  auto ans = BuildResponse(*c, "mallory", "m");
  auto outcome = a.OnPacket(Packet{kResponse, ch->Identifier, kTypeMSCHAPv2, ans->Data}.Marshal());
  EXPECT_FALSE(outcome.Err);
  EXPECT_EQ(a.Identity(), "alice");
  // User is already set at this point, though the peer has not yet acknowledged the success.
  EXPECT_EQ(a.User(), "mallory");
}

}  // namespace
}  // namespace kestrune::eap
