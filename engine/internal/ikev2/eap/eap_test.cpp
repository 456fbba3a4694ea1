#include "engine/internal/ikev2/eap/eap.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : kCases) EXPECT_EQ(c.p.Marshal(), c.want) << c.name;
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
  };
  for (const auto& c : kCases) {
    auto p = Parse(c.in);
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
  const Case kCases[] = {
      {"one name octet", challengeData(1), true},
      {"no name: exactly 20 octets", challengeData(0), false},
      {"not a challenge", challengeData(3, kOpSuccess), false},
      {"empty", {}, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseChallenge(c.data).has_value(), c.ok) << c.name;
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
  ASSERT_EQ(d.size(), 57u);
  EXPECT_EQ(d[0], kOpResponse);
  EXPECT_EQ(d[1], 0x42);
  EXPECT_EQ(static_cast<size_t>(d[2] << 8 | d[3]), 57u);
  EXPECT_EQ(d[4], 49);
  ByteView peer(d.data() + 5, 16);
  EXPECT_EQ(Bytes(d.begin() + 21, d.begin() + 29), Bytes(8, 0));
  Bytes nt(d.begin() + 29, d.begin() + 53);
  EXPECT_EQ(d[53], 0);
  EXPECT_EQ(std::string(d.begin() + 54, d.end()), "bob");
  // An authenticator holding only the hash reaches the same NT-Response and MSK.
  Bytes hash = ntPasswordHash("hunter2");
  EXPECT_EQ(*generateNTResponse(ch->Challenge, peer, "bob", hash), nt);
  EXPECT_EQ(a->MSK, deriveMSK(hash, nt));
  EXPECT_EQ(Bytes(a->MSK.begin() + 32, a->MSK.end()), Bytes(32, 0));
  // A fresh Peer-Challenge each time.
  auto again = BuildResponse(*ch, "bob", "hunter2");
  ASSERT_TRUE(again);
  EXPECT_NE(Bytes(again->Data.begin() + 5, again->Data.begin() + 21), Bytes(peer.begin(), peer.end()));
  EXPECT_EQ(SuccessResponseData(), Bytes{kOpSuccess});
}

}  // namespace
}  // namespace kestrune::eap
