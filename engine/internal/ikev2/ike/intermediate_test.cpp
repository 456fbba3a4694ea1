// The ML-KEM-768 exchange in IKE_INTERMEDIATE: the helpers' octets, and the initiator
// against the scripted responder, which computes IntAuth and the new keys its own way
// (straight from the octets of the two messages) and checks the AUTH the client sends.
#include "engine/internal/ikev2/ike/intermediate.h"

#include <gtest/gtest.h>

#include "engine/internal/ikev2/ike/client_testing.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::ike {
namespace {

using payload::ExchangeType;
using payload::PayloadType;
using payload::TransformType;
using namespace scripted;

Bytes hexBytes(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(IntermediateHelpers, BlobReencodingAndChain) {
  // Two inner payloads, the second marked critical: KE (group 36, data aa bb), Nonce (cc).
  Bytes chain = hexBytes("28 00 000a 0024 0000 aabb   00 80 0005 cc");
  auto parsed = parseInnerPayloads(PayloadType::KE, chain);
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto again = reencodeInners(*parsed);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, chain);
  auto none = reencodeInners({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "ike: no inner payloads to re-encode");

  Bytes blob = intAuthBlob(0x0102030405060708ULL, 0x1112131415161718ULL, ExchangeType::IKE_INTERMEDIATE, 0x08, 1,
                           PayloadType::KE, chain);
  EXPECT_EQ(blob, hexBytes("0102030405060708 1112131415161718"  // SPIs
                           "2e 20 2b 08 00000001"                 // SK, 2.0, IKE_INTERMEDIATE, I, message 1
                           "0000002f"                             // 28 + 4 + 15
                           "22 00 0013"                           // SK header: first KE, 4 + 15
                           "28 00 000a 0024 0000 aabb 00 80 0005 cc"));

  auto prf = transform::PRF(5);
  ASSERT_TRUE(prf);
  Bytes key(32, 0x42), prev = {1, 2, 3};
  Bytes joined = prev;
  joined.insert(joined.end(), blob.begin(), blob.end());
  EXPECT_EQ(*chainIntAuth(*prf, key, {}, blob), *prf->Apply(key, blob)) << "the first step has nothing in front";
  EXPECT_EQ(*chainIntAuth(*prf, key, prev, blob), *prf->Apply(key, joined));

  EXPECT_EQ(intAuthValue({}, {}, 2), Bytes{});
  EXPECT_EQ(intAuthValue(Bytes{0xa}, Bytes{0xb}, 2), (Bytes{0xa, 0xb, 0, 0, 0, 2}));
}

auto withADDKE(uint16_t id) {
  return [id](payload::Proposal& p) { p.Transforms.push_back({TransformType::ADDKE1, id, 0}); };
}

TEST(IntermediateExchange, ClientAgainstScriptedResponder) {
  struct Case {
    const char* name;
    Script script;
    bool require;
    const char* want;  // error text; empty: connects
    bool exchanged;    // IKE_INTERMEDIATE ran
  };
  const Case kCases[] = {
      {"ML-KEM-768 chosen", Script{.editIKE = withADDKE(36), .intermediate = true}, true, "", true},
      {"offer declined", Script{.intermediate = true}, false, "", false},
      {"requirement declined", Script{.intermediate = true}, true,
       "IKE_SA_INIT: ike: post-quantum key exchange required, but the responder accepted no ADDKE1 ML-KEM-768 "
       "transform (RFC 9242/9370)",
       false},
      {"another method chosen", Script{.editIKE = withADDKE(35), .intermediate = true}, false,
       "IKE_SA_INIT: cannot resolve negotiated suite: ike: responder chose ADDKE1 35, which was not offered", false},
      {"no IKE_INTERMEDIATE announced, offer", Script{.editIKE = withADDKE(36)}, false, "", false},
      {"no IKE_INTERMEDIATE announced, requirement", Script{.editIKE = withADDKE(36)}, true,
       "IKE_SA_INIT: ike: post-quantum key exchange required, but the responder did not send "
       "INTERMEDIATE_EXCHANGE_SUPPORTED (RFC 9242/9370)",
       false},
      {"answer with message ID 2", Script{.editIKE = withADDKE(36), .intermediate = true, .interMsgID = 2}, false,
       "IKE_INTERMEDIATE: ike: IKE_INTERMEDIATE msgID mismatch: got 2, want 1", true},
      {"answered as INFORMATIONAL",
       Script{.editIKE = withADDKE(36), .intermediate = true, .interExchange = ExchangeType::INFORMATIONAL}, false,
       "IKE_INTERMEDIATE: ike: IKE_INTERMEDIATE answered with INFORMATIONAL", true},
      {"answer in method 35", Script{.editIKE = withADDKE(36), .intermediate = true, .interGroup = 35}, false,
       "IKE_INTERMEDIATE: ike: IKE_INTERMEDIATE used method 35, negotiated 36", true},
  };
  for (const auto& c : kCases) {
    FakeResponder gw(c.script);
    ClientConfig cc = gw.config();
    cc.PostQuantum = true;
    cc.RequirePostQuantum = c.require;
    Client cl(cc);
    auto r = cl.Connect();
    EXPECT_EQ(r ? "" : r.error().message(), c.want) << c.name;
    EXPECT_EQ(!gw.intAuth.empty(), c.exchanged) << c.name;
    if (!r) continue;
    ASSERT_EQ(gw.authRequests.size(), 1u) << c.name;
    auto h = payload::ParseHeader(gw.authRequests[0]);
    EXPECT_EQ(h->MessageID, c.exchanged ? 2u : 1u) << c.name;
    EXPECT_EQ(cl.nextMessageID(), c.exchanged ? 3u : 2u) << c.name;
    EXPECT_EQ(cl.saKeys().SKd, gw.keys.SKd) << c.name;
    EXPECT_EQ(cl.saKeys().SKpr, gw.keys.SKpr) << c.name;
    if (c.exchanged) {
      EXPECT_TRUE(gw.clientAuthCoversIntAuth) << c.name << ": the client's AUTH left out IntAuth_i | IntAuth_r | 2";
      // The offer: one ADDKE1 ML-KEM-768 at the end of every proposal, and the notify;
      // without the requirement the same proposals follow without it.
      auto init = payload::ParseMessage(gw.reqInit);
      auto props = payload::ParseSA(init->Find(PayloadType::SA)->Body);
      size_t n = props->size(), pq = c.require ? n : n / 2;
      for (size_t i = 0; i < n; i++) {
        const auto& p = (*props)[i];
        EXPECT_EQ(p.Num, i + 1);
        if (i < pq) {
          EXPECT_EQ(p.Transforms.back(), (payload::Transform{TransformType::ADDKE1, 36, 0})) << int(p.Num);
        } else {
          auto withoutADDKE = (*props)[i - pq].Transforms;
          withoutADDKE.pop_back();
          EXPECT_EQ(p.Transforms, withoutADDKE) << int(p.Num);
        }
      }
      EXPECT_TRUE(hasIntermediateSupport(init->Payloads));
    }
  }
}

TEST(IntermediateExchange, WithoutPostQuantumNothingIsOffered) {
  FakeResponder gw(Script{.editIKE = withADDKE(36), .intermediate = true});
  Client cl(gw.config());
  auto r = cl.Connect();
  EXPECT_EQ(r ? "" : r.error().message(),
            "IKE_SA_INIT: cannot resolve negotiated suite: ike: responder chose ADDKE1 36, which was not offered");
  auto init = payload::ParseMessage(gw.initRequests.at(0));
  EXPECT_FALSE(hasIntermediateSupport(init->Payloads));
  auto props = payload::ParseSA(init->Find(PayloadType::SA)->Body);
  ASSERT_TRUE(props);
  for (const auto& p : *props) {
    for (const auto& t : p.Transforms) EXPECT_NE(t.Type, TransformType::ADDKE1);
  }
}

}  // namespace
}  // namespace kestrune::ike
