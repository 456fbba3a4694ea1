#include "engine/internal/ikev2/eap/server.h"

#include <gtest/gtest.h>

#include "engine/internal/ikev2/eap/mschapv2.h"

namespace kestrune::eap {
namespace {

TEST(UserFile, Parse) {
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

// The peer side of this package against the authenticator.
struct Exchange {
  Bytes clientMSK;
  std::vector<Authenticator::Step> steps;
};

Exchange run(Authenticator& a, std::string_view user, std::string_view password) {
  Exchange x;
  auto req = Parse(a.Start());
  auto ch = ParseChallenge(req->Data);
  EXPECT_TRUE(ch.has_value());
  EXPECT_EQ(ch->Name, (Bytes{'g', 'w'}));
  auto ans = BuildResponse(*ch, user, password);
  x.clientMSK = ans->MSK;
  // A response to another request is ignored.
  EXPECT_TRUE(a.OnPacket(Packet{kResponse, static_cast<uint8_t>(req->Identifier + 1), kTypeMSCHAPv2, ans->Data}.Marshal())
                  .Reply.empty());
  x.steps.push_back(a.OnPacket(Packet{kResponse, req->Identifier, kTypeMSCHAPv2, ans->Data}.Marshal()));
  auto outcome = Parse(x.steps.back().Reply);
  if (!outcome || outcome->Data.empty()) return x;
  x.steps.push_back(a.OnPacket(Packet{kResponse, outcome->Identifier, kTypeMSCHAPv2, {outcome->Data[0]}}.Marshal()));
  return x;
}

TEST(Authenticator, Exchanges) {
  HashLookup lookup = [](std::string_view u) -> std::optional<Bytes> {
    if (u == "alice") return ntPasswordHash("\xc3\xa4pfel");  // a non-ASCII password
    return std::nullopt;
  };
  struct Case {
    const char* name;
    const char* user;
    const char* password;
    uint8_t op;     // MS-CHAPv2 OpCode of the answer to the Response
    uint8_t last;   // EAP code of the last packet
    std::string err;
  };
  const Case kCases[] = {
      {"right password", "alice", "\xc3\xa4pfel", kOpSuccess, kSuccess, ""},
      {"wrong password", "alice", "apfel", kOpFailure, kFailure, "eap: credentials refused: wrong password for user \"alice\""},
      {"unknown user", "eve", "\xc3\xa4pfel", kOpFailure, kFailure, "eap: credentials refused: no such user \"eve\""},
  };
  for (const auto& c : kCases) {
    Authenticator a(lookup, "gw");
    Exchange x = run(a, c.user, c.password);
    ASSERT_EQ(x.steps.size(), 2u) << c.name;
    EXPECT_FALSE(x.steps[0].Done) << c.name;
    auto outcome = Parse(x.steps[0].Reply);
    ASSERT_TRUE(outcome && !outcome->Data.empty()) << c.name;
    EXPECT_EQ(outcome->Data[0], c.op) << c.name;
    EXPECT_TRUE(x.steps[1].Done) << c.name;
    EXPECT_EQ(x.steps[1].Reply.size(), 4u) << c.name;
    EXPECT_EQ(x.steps[1].Reply[0], c.last) << c.name;
    EXPECT_EQ(x.steps[1].Err ? x.steps[1].Err.message() : "", c.err) << c.name;
    if (c.err.empty()) {
      EXPECT_EQ(a.MSK(), x.clientMSK) << c.name;
      EXPECT_EQ(a.User(), c.user);
      std::string s(outcome->Data.begin() + 4, outcome->Data.end());
      EXPECT_EQ(s.rfind("S=", 0), 0u) << s;
    } else {
      EXPECT_TRUE(a.MSK().empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace kestrune::eap
