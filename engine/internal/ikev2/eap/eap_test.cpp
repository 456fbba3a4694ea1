/*
 * Tests the EAP packet codec, the MS-CHAPv2 challenge and response, and whole conversations of the
 * Peer. The codec and conversation tests walk tables of cases, with the case name printed on a
 * mismatch. Responses hold random octets, so they are checked by recomputing them with the
 * functions of mschapv2.h instead of against fixed bytes. The last test watches the release of
 * secrets through a process-wide observer, which it must remove again before it ends.
 */
#include "engine/internal/ikev2/eap/eap.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "engine/internal/ikev2/eap/mschapv2.h"

namespace kestrune::eap {
namespace {

TEST(Packet, Marshal) {
  struct Case {
    const char* name;
    Packet p;
    Bytes want;
  };
  const Case kCases[] = {
      {"success ignores type and data", {kSuccess, 7, 26, {1, 2, 3}}, {3, 7, 0, 4}},
      {"failure", {kFailure, 9, 0, {}}, {4, 9, 0, 4}},
      {"response with data", {kResponse, 1, 26, {3}}, {2, 1, 0, 6, 26, 3}},
      {"request without data", {kRequest, 0xff, 26, {}}, {1, 0xff, 0, 5, 26}},
      {"identity request", {kRequest, 1, kTypeIdentity, {}}, {1, 1, 0, 5, 1}},
      {"identity response", {kResponse, 1, kTypeIdentity, {'b', 'o', 'b'}}, {2, 1, 0, 8, 1, 'b', 'o', 'b'}},
      {"legacy Nak offering MS-CHAPv2", {kResponse, 3, kTypeNak, {26}}, {2, 3, 0, 6, 3, 26}},
      {"empty notification response", {kResponse, 2, kTypeNotification, {}}, {2, 2, 0, 5, 2}},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.p.Marshal(), c.want) << c.name;
  // 300 data octets push the length past one octet: 4 + 1 + 300 = 305, so the high octet is 1 and
  // the low one 49.
  Packet big{kRequest, 2, 26, Bytes(300, 0xaa)};
  Bytes m = big.Marshal();
  EXPECT_EQ(m[2], 1);
  EXPECT_EQ(m[3], 305 - 256);
}

TEST(Packet, Parse) {
  struct Case {
    const char* name;
    Bytes in;
    std::string err;
    Packet want;
  };
  const Case kCases[] = {
      {"empty", {}, "eap: packet too short", {}},
      {"three octets", {1, 1, 0}, "eap: packet too short", {}},
      {"length below the header", {3, 1, 0, 3}, "eap: bad length 3", {}},
      {"length beyond the octets", {1, 1, 0, 9, 26, 1}, "eap: bad length 9", {}},
      {"request without type", {1, 1, 0, 4}, "eap: request/response missing type", {}},
      {"response of type 26, no data", {2, 1, 0, 5, 26}, "", {kResponse, 1, 26, {}}},
      {"success", {3, 7, 0, 4}, "", {kSuccess, 7, 0, {}}},
      // Success and Failure take no type, even when the length leaves room for one.
      {"failure with extra octets", {4, 8, 0, 6, 26, 1}, "", {kFailure, 8, 0, {}}},
      {"octets after the length ignored", {1, 5, 0, 7, 26, 1, 2, 9, 9}, "", {kRequest, 5, 26, {1, 2}}},
      {"unknown code parses like a request", {9, 1, 0, 6, 1, 0}, "", {9, 1, 1, {0}}},
      {"identity request", {1, 1, 0, 5, 1}, "", {kRequest, 1, kTypeIdentity, {}}},
      {"notification with text", {1, 2, 0, 7, 2, 'h', 'i'}, "", {kRequest, 2, kTypeNotification, {'h', 'i'}}},
      {"legacy Nak", {2, 3, 0, 6, 3, 26}, "", {kResponse, 3, kTypeNak, {26}}},
  };
  for (const auto& c : kCases) {
    auto p = Parse(c.in);
    // An empty err marks a case that must parse; for the others the exact message is compared and
    // want is not looked at.
    if (!c.err.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(p.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(p) << c.name << ": " << p.error().message();
    EXPECT_EQ(p->Code, c.want.Code) << c.name;
    EXPECT_EQ(p->Identifier, c.want.Identifier) << c.name;
    EXPECT_EQ(p->Type, c.want.Type) << c.name;
    EXPECT_EQ(p->Data, c.want.Data) << c.name;
  }
}

// Builds Challenge type data with ID 0x42, the challenge octets 0 to 15 and a name of nameLen
// letters. The length is written into a single octet, so nameLen must stay at 234 or below for it
// to be right.
Bytes challengeData(size_t nameLen, uint8_t op = kOpChallenge) {
  Bytes d{op, 0x42, 0, static_cast<uint8_t>(21 + nameLen), 16};
  for (uint8_t i = 0; i < 16; i++) d.push_back(i);
  d.insert(d.end(), nameLen, 'g');
  return d;
}

TEST(Challenge, Parse) {
  struct Case {
    const char* name;
    Bytes data;
    bool ok;
  };
  // Without a name the data is 5 + 16 = 21 octets, one short of what ParseChallenge takes; one
  // name octet is enough to pass.
  const Case kCases[] = {
      {"one name octet", challengeData(1), true},
      {"no name: exactly 20 octets", challengeData(0), false},
      {"not a challenge", challengeData(3, kOpSuccess), false},
      {"empty", {}, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseChallenge(c.data).has_value(), c.ok) << c.name;
  // The challenge octets count upwards, so checking the first and the last shows that the copy
  // starts at offset 5 and stops before the name.
  auto ch = ParseChallenge(challengeData(7));
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->ID, 0x42);
  EXPECT_EQ(ch->Challenge[0], 0);
  EXPECT_EQ(ch->Challenge[15], 15);
  EXPECT_EQ(ch->Name, Bytes(7, 'g'));
}

TEST(Challenge, Response) {
  auto ch = ParseChallenge(challengeData(4));
  ASSERT_TRUE(ch);
  auto a = BuildResponse(*ch, "bob", "hunter2");
  ASSERT_TRUE(a) << a.error().message();
  const Bytes& d = a->Data;
  // 5 octets up to Value-Size, then 16 + 8 + 24 + 1, then the 3 of "bob": 57, which MS-Length has
  // to repeat.
  ASSERT_EQ(d.size(), 57u);
  EXPECT_EQ(d[0], kOpResponse);
  EXPECT_EQ(d[1], 0x42);
  EXPECT_EQ(static_cast<size_t>(d[2] << 8 | d[3]), 57u);
  EXPECT_EQ(d[4], 49);
  // A view into a->Data, used down to the last comparison, so a must not be changed or moved from
  // before then.
  ByteView peer(d.data() + 5, 16);
  EXPECT_EQ(Bytes(d.begin() + 21, d.begin() + 29), Bytes(8, 0));
  // The fields follow one another without gaps: reserved at 21, NT-Response at 29, flags at 53 and
  // the name from 54.
  Bytes nt(d.begin() + 29, d.begin() + 53);
  EXPECT_EQ(d[53], 0);
  EXPECT_EQ(std::string(d.begin() + 54, d.end()), "bob");
  // An authenticator holding only the hash reaches the same NT-Response and MSK.
  base::Secret hash = ntPasswordHash("hunter2");
  EXPECT_EQ(*generateNTResponse(ch->Challenge, peer, "bob", hash), nt);
  EXPECT_EQ(a->MSK, deriveMSK(hash, nt));
  // The two 16-octet keys fill the first half of the MSK; the second half is padding that both
  // ends must have as zeros.
  EXPECT_EQ(Bytes(a->MSK.begin() + 32, a->MSK.end()), Bytes(32, 0));
  // A fresh Peer-Challenge each time.
  auto again = BuildResponse(*ch, "bob", "hunter2");
  ASSERT_TRUE(again);
  // Two random 16-octet values could in theory be equal, but the chance is 1 in 2^128.
  EXPECT_NE(Bytes(again->Data.begin() + 5, again->Data.begin() + 21), Bytes(peer.begin(), peer.end()));
  EXPECT_EQ(SuccessResponseData(), Bytes{kOpSuccess});
}

// The peer's whole conversation: each case is the authenticator's packets in order and
// what the peer answers to each; the last request of a failing case gets the error.
TEST(Peer, Conversations) {
  // The requests carry different Identifiers (identity 1, notification 2, MD5 3, TLS 4, challenge
  // 5, MS-CHAPv2 outcome 6), so a reply that echoes the wrong one does not match.
  const Bytes md5 = Packet{kRequest, 3, 4, {16}}.Marshal();
  const Bytes tls = Packet{kRequest, 4, 13, {0x20}}.Marshal();
  const Bytes identity = Packet{kRequest, 1, kTypeIdentity, {}}.Marshal();
  const Bytes notification = Packet{kRequest, 2, kTypeNotification, {'h', 'i', '"'}}.Marshal();
  const Bytes challenge = Packet{kRequest, 5, kTypeMSCHAPv2, challengeData(2)}.Marshal();
  const Bytes mschapSuccess = Packet{kRequest, 6, kTypeMSCHAPv2, {kOpSuccess, 0x42, 0, 4}}.Marshal();
  const Bytes mschapFailure = Packet{kRequest, 6, kTypeMSCHAPv2, {kOpFailure, 0x42, 0, 4}}.Marshal();
  const Bytes success = Packet{kSuccess, 7, 0, {}}.Marshal();
  const Bytes failure = Packet{kFailure, 7, 0, {}}.Marshal();
  struct Round {
    Bytes in;
    Packet want;  // Code 0: Done
  };
  // A default Packet has Code 0, which no real reply uses. The challenge rounds leave want at that
  // value too, so Code alone does not tell the two apart.
  const Packet kDone{};
  const Packet idAnswer{kResponse, 1, kTypeIdentity, {'a', 'l', 'i', 'c', 'e'}};
  const Packet nak{kResponse, 3, kTypeNak, {kTypeMSCHAPv2}};
  const Packet ack{kResponse, 6, kTypeMSCHAPv2, {kOpSuccess}};
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    Bytes last;        // the request that ends it with err; empty: ends with the last round
    std::string err;
    bool rejected = false, noMethod = false;
  };
  const Case kCases[] = {
      {"identity, notification and a Nak before the challenge",
       {{identity, idAnswer},
        {notification, {kResponse, 2, kTypeNotification, {}}},
        {md5, nak},
        {challenge, {}},
        {mschapSuccess, ack},
        {success, kDone}},
       {},
       ""},
      {"a challenge first, as without an identity round", {{challenge, {}}, {mschapSuccess, ack}, {success, kDone}}, {}, ""},
      {"a second method we lack", {{md5, nak}}, tls, "gateway asked for EAP-TLS; only EAP-MSCHAPv2 is supported", false, true},
      {"EAP-Failure after the Nak", {{md5, nak}}, failure, "gateway asked for EAP-MD5; only EAP-MSCHAPv2 is supported", false,
       true},
      {"EAP-Failure before any method", {{identity, idAnswer}}, failure, "eap: credentials rejected", true},
      {"EAP-Success before any method", {{identity, idAnswer}}, success, "eap: EAP-Success before any method ran"},
      {"identity asked four times",
       {{identity, idAnswer}, {identity, idAnswer}, {identity, idAnswer}},
       identity,
       "gateway asked for the EAP identity 4 times"},
      {"MS-CHAPv2 Failure", {{challenge, {}}}, mschapFailure, "eap: credentials rejected", true},
      {"EAP-Failure after the response", {{challenge, {}}}, failure, "eap: credentials rejected", true},
      {"no EAP-Success after the ack", {{challenge, {}}, {mschapSuccess, ack}}, failure, "expected EAP-Success, got code 4"},
      {"a 20-octet challenge", {{identity, idAnswer}},
       Packet{kRequest, 5, kTypeMSCHAPv2, challengeData(0)}.Marshal(), "EAP request was not an MSCHAPv2 challenge"},
      {"a request that does not parse", {}, Bytes{1, 1, 0, 9}, "eap: bad length 9"},
  };
  for (const auto& c : kCases) {
    // A new Peer for each case, as its stage, its counters and the declined method carry over from
    // one packet to the next.
    Peer peer("alice", "pw");
    for (size_t i = 0; i < c.rounds.size(); i++) {
      const Round& r = c.rounds[i];
      auto step = peer.OnRequest(r.in);
      ASSERT_TRUE(step) << c.name << " round " << i << ": " << step.error().message();
      // The input is compared as well because a challenge round also has want.Code 0 but must not
      // be Done.
      if (r.want.Code == 0 && r.in == success) {
        EXPECT_TRUE(step->Done) << c.name;
        EXPECT_EQ(peer.MSK().size(), kMSKLen) << c.name;
        continue;
      }
      ASSERT_FALSE(step->Done) << c.name << " round " << i;
      // The reply contains a random Peer-Challenge and differs from run to run, so only its
      // Identifier, its type and the new stage are checked here.
      if (r.in == challenge) {
        // The MS-CHAPv2 Response itself is checked by the Challenge tests.
        EXPECT_EQ(step->Reply.Identifier, 5) << c.name;
        EXPECT_EQ(step->Reply.Type, kTypeMSCHAPv2) << c.name;
        EXPECT_EQ(peer.stage(), Peer::Stage::responded) << c.name;
        continue;
      }
      // Comparing the marshalled octets checks the code, Identifier, type, data and length in one
      // go.
      EXPECT_EQ(step->Reply.Marshal(), r.want.Marshal()) << c.name << " round " << i;
    }
    // A case without err is complete once its rounds have run; its last round has already shown
    // Done.
    if (c.err.empty()) continue;
    auto end = peer.OnRequest(c.last);
    ASSERT_FALSE(end) << c.name;
    EXPECT_EQ(end.error().message(), c.err) << c.name;
    // Both sentinels are checked in each failing case, so one that sets neither flag, such as a
    // bad length, also proves that its error is not taken for a refusal or a missing method.
    EXPECT_EQ(errors::Is(end.error(), ErrRejected), c.rejected) << c.name;
    EXPECT_EQ(errors::Is(end.error(), ErrNoCommonMethod), c.noMethod) << c.name;
  }
}

TEST(Peer, Notes) {
  Peer peer("alice", "pw");
  auto n = peer.OnRequest(Packet{kRequest, 2, kTypeNotification, {'P', 'I', 'N', '\n'}}.Marshal());
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Note, "EAP notification from the gateway: \"PIN\\n\"");  // quoted: a gateway writes no lines into our log
  // Type 254 has a name in MethodName that reads as a phrase, and the note must still make a
  // sentence with it. The notification before it does not use up the single Nak.
  auto nak = peer.OnRequest(Packet{kRequest, 3, 254, {}}.Marshal());
  ASSERT_TRUE(nak);
  EXPECT_EQ(nak->Note, "gateway asked for an expanded EAP type; offering EAP-MSCHAPv2 instead");
  EXPECT_EQ(MethodName(99), "EAP type 99");
}

// The password hash and everything derived from it (its hash, the master key, the start
// keys, the DES keys, the MSK) are wiped when the answer and the frame that made it are gone.
std::vector<bool>* eapReleases = nullptr;

TEST(Challenge, PasswordDerivedSecretsAreWiped) {
  std::vector<bool> wiped;
  // The observer lambda captures nothing, so it reaches the local vector through this global
  // pointer.
  eapReleases = &wiped;
  base::Secret::SetReleaseObserverForTesting([](const uint8_t* p, size_t n) {
    // Records one flag for each release: true when every octet of the buffer was already zero at
    // that moment.
    eapReleases->push_back(std::all_of(p, p + n, [](uint8_t b) { return b == 0; }));
  });
  {
    ClientChallenge ch;
    ch.ID = 1;
    ch.Challenge.fill(7);
    // The answer lives in this inner block, so its MSK is released while the observer is still in
    // place and is counted with the rest.
    auto a = BuildResponse(ch, "bob", "hunter2");
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_EQ(a->MSK.size(), kMSKLen);
  }
  // The observer goes first and the pointer second; the other way round, a release in between
  // would write through a null pointer.
  base::Secret::SetReleaseObserverForTesting(nullptr);
  eapReleases = nullptr;
  // The count is a lower bound, since buffers such as the padded hash are released too. It is
  // needed because the check below would also hold for an empty list.
  EXPECT_GE(wiped.size(), 7u) << "hash, hash of the hash, master key, two start keys, MSK, DES keys";
  EXPECT_TRUE(std::all_of(wiped.begin(), wiped.end(), [](bool z) { return z; }));
}

}  // namespace
}  // namespace kestrune::eap
