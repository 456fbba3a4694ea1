// The handshake driven directly, message by message, without sockets.
#include <gtest/gtest.h>

#include "engine/internal/cryptoutil/mlkem.h"
#include "engine/internal/ikev2/responder/handshake.h"
#include "engine/internal/ikev2/responder/handshake_testing.h"

namespace kestrune::responder {
namespace {

using payload::NotifyType;
using payload::PayloadType;
using testing::initiator;

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
base::IPAddr addrFrom(std::string_view s) { return *base::IPAddr::Parse(s); }

const base::AddrPort kLocal{base::IPAddr::V4(192, 0, 2, 1), 500};
const base::AddrPort kPeer{base::IPAddr::V4(198, 51, 100, 9), 500};
const Bytes kKey = str("a shared secret");

handshakeDeps deps(std::function<void(Config&)> edit = {}) {
  Config c;
  c.LocalID = {2, str("gw")};
  c.PSKFor = [](const ike::Identity& who) -> std::optional<Bytes> {
    if (who.Data == str("alice") || who.Data == str("bob")) return kKey;
    return std::nullopt;
  };
  c.Pool4 = *base::Prefix::Parse("10.7.0.0/30");  // one address: 10.7.0.2
  if (edit) edit(c);
  return std::move(*handshakeDeps::New(std::move(c)));
}

// The error notify inside an IKE_AUTH answer, or 0.
NotifyType errorIn(const initiator& i, const std::vector<Bytes>& answer) {
  if (answer.size() != 1) return NotifyType{0};
  auto in = i.open(answer[0]);
  if (!in) return NotifyType{0};
  return payload::FindErrorNotify(in->Payloads);
}

NotifyType notifyOf(ByteView answer) {
  auto m = payload::ParseMessage(answer);
  if (!m || m->Payloads.empty()) return NotifyType{0};
  auto n = payload::ParseNotify(m->Payloads[0].Body);
  return n ? n->Type : NotifyType{0};
}

TEST(HandshakeDirect, FirstRequestsThatGetNoState) {
  auto d = deps();
  struct Case {
    const char* name;
    std::function<Bytes(initiator&)> make;
    NotifyType answer;  // 0: nothing sent back
  } cases[] = {
      {"truncated", [](initiator& i) { Bytes m = i.saInit(); m.resize(20); return m; }, NotifyType{0}},
      {"response flag", [](initiator& i) {
         return initiator::message(i.spiI, 0, payload::ExchangeType::IKE_SA_INIT, payload::kFlagResponse, 0, i.saInitPayloads());
       }, NotifyType{0}},
      {"responder SPI set", [](initiator& i) {
         return initiator::message(i.spiI, 9, payload::ExchangeType::IKE_SA_INIT, payload::kFlagInitiator, 0, i.saInitPayloads());
       }, NotifyType{0}},
      {"message ID 1", [](initiator& i) {
         return initiator::message(i.spiI, 0, payload::ExchangeType::IKE_SA_INIT, payload::kFlagInitiator, 1, i.saInitPayloads());
       }, NotifyType{0}},
      {"no KE", [](initiator& i) {
         payload::Builder b;
         b.Add(PayloadType::SA, false, payload::MarshalSA(ike::wideIKEProposals()));
         b.Add(PayloadType::Nonce, false, payload::MarshalNonce(i.ni));
         return initiator::message(i.spiI, 0, payload::ExchangeType::IKE_SA_INIT, payload::kFlagInitiator, 0, b);
       }, NotifyType::INVALID_SYNTAX},
      {"short nonce", [](initiator& i) { i.ni.resize(8); return i.saInit(); }, NotifyType::INVALID_SYNTAX},
      {"key exchange value of the wrong size", [](initiator& i) {
         payload::Builder b;
         b.Add(PayloadType::SA, false, payload::MarshalSA(ike::wideIKEProposals()));
         b.Add(PayloadType::KE, false, payload::MarshalKE(31, Bytes(7, 1)));
         b.Add(PayloadType::Nonce, false, payload::MarshalNonce(i.ni));
         return initiator::message(i.spiI, 0, payload::ExchangeType::IKE_SA_INIT, payload::kFlagInitiator, 0, b);
       }, NotifyType::INVALID_SYNTAX},
      {"group we do not take", [](initiator& i) { i.group = 21; return i.saInit(); }, NotifyType::INVALID_KE_PAYLOAD},
      {"unknown payload marked critical", [](initiator& i) {
         payload::Builder b = i.saInitPayloads();
         b.Add(static_cast<PayloadType>(200), true, Bytes{1, 2});
         return initiator::message(i.spiI, 0, payload::ExchangeType::IKE_SA_INIT, payload::kFlagInitiator, 0, b);
       }, ike::kUnsupportedCriticalPayload},
  };
  for (const Case& c : cases) {
    initiator i;
    handshake hs(d);
    InitAnswer a = hs.OnSAInit(c.make(i), kLocal, kPeer);
    EXPECT_FALSE(a.Started) << c.name;
    EXPECT_TRUE(a.Err) << c.name;
    if (c.answer == NotifyType{0}) {
      EXPECT_TRUE(a.Msgs.empty()) << c.name;
    } else {
      ASSERT_EQ(a.Msgs.size(), 1u) << c.name;
      EXPECT_EQ(notifyOf(a.Msgs[0]), c.answer) << c.name;
    }
    EXPECT_EQ(d.Admission->HalfOpen(), 0) << c.name;
  }
}

TEST(HandshakeDirect, HalfOpenCountedUntilDoneOrGone) {
  auto d = deps([](Config& c) { c.CookieThreshold = 2; });
  initiator a, b, c;
  b.spiI = 2;
  c.spiI = 3;
  auto hsA = std::make_unique<handshake>(d);
  auto hsB = std::make_unique<handshake>(d);
  ASSERT_TRUE(hsA->OnSAInit(a.saInit(), kLocal, kPeer).Started);
  ASSERT_TRUE(hsB->OnSAInit(b.saInit(), kLocal, kPeer).Started);
  EXPECT_EQ(d.Admission->HalfOpen(), 2);
  // The third one is asked for a cookie and gets in with it.
  handshake hsC(d);
  InitAnswer asked = hsC.OnSAInit(c.saInit(), kLocal, kPeer);
  ASSERT_FALSE(asked.Started);
  ASSERT_EQ(asked.Msgs.size(), 1u);
  auto cookie = payload::FindNotify(payload::ParseMessage(asked.Msgs[0])->Payloads, NotifyType::COOKIE);
  ASSERT_TRUE(cookie.has_value());
  c.cookie = cookie->Data;
  InitAnswer in = hsC.OnSAInit(c.saInit(), kLocal, kPeer);
  EXPECT_TRUE(in.Started) << in.Err.message();
  EXPECT_EQ(d.Admission->HalfOpen(), 3);
  // A cookie made for another SPI does not count.
  initiator e;
  e.spiI = 5;
  e.cookie = c.cookie;
  handshake hsE(d);
  EXPECT_FALSE(hsE.OnSAInit(e.saInit(), kLocal, kPeer).Started);

  // Finishing A (here: failing its AUTH) and dropping B give their slots back.
  ASSERT_FALSE(a.readSAInit(hsA->OnSAInit(a.req, kLocal, kPeer).Msgs.at(0)));
  auto inner = a.authPayloads({2, str("alice")}, str("wrong"), a.nr());
  auto msgs = a.seal(inner.FirstType(), inner.Bytes(), false);
  AuthAnswer r = hsA->OnAuth(msgs->at(0), kLocal, kPeer);
  EXPECT_TRUE(r.Finished());
  EXPECT_EQ(errorIn(a, r.Msgs), NotifyType::AUTHENTICATION_FAILED);
  EXPECT_EQ(d.Admission->HalfOpen(), 2);
  hsB.reset();
  EXPECT_EQ(d.Admission->HalfOpen(), 1);
}

TEST(HandshakeDirect, AuthRefusals) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::function<payload::Builder(const initiator&)> inner;
    NotifyType want;
  } cases[] = {
      {"IDr of another gateway", {},
       [](const initiator& i) {
         auto b = i.authPayloads({2, str("alice")}, kKey, i.nr());
         b.Add(PayloadType::IDr, false, ike::idBody({2, str("other-gw")}));
         return b;
       },
       NotifyType::AUTHENTICATION_FAILED},
      {"unknown payload marked critical", {},
       [](const initiator& i) {
         auto b = i.authPayloads({2, str("alice")}, kKey, i.nr());
         b.Add(static_cast<PayloadType>(200), true, {});
         return b;
       },
       ike::kUnsupportedCriticalPayload},
      {"no AUTH (EAP wanted)", {},
       [](const initiator&) {
         payload::Builder b;
         b.Add(PayloadType::IDi, false, ike::idBody({2, str("alice")}));
         return b;
       },
       NotifyType::AUTHENTICATION_FAILED},
      {"no configuration request", {},
       [](const initiator& i) {
         Bytes idi = ike::idBody({2, str("alice")});
         Bytes mac = *ike::PSKAuth(*i.suite.PRF, kKey, *ike::AuthOctets(*i.suite.PRF, i.req, i.nr(), i.keys.SKpi, idi, {}));
         payload::Builder b;
         b.Add(PayloadType::IDi, false, idi);
         b.Add(PayloadType::AUTH, false, payload::MarshalAuth(payload::AuthMethod::SHARED_KEY_MIC, mac));
         b.Add(PayloadType::SA, false, payload::MarshalSA(ike::wideESPProposals(Bytes{0, 0, 1, 0})));
         b.Add(PayloadType::TSi, false, payload::MarshalTS(ike::dualStackTS()));
         b.Add(PayloadType::TSr, false, payload::MarshalTS(ike::dualStackTS()));
         return b;
       },
       kFailedCPRequired},
      {"no shared ESP proposal",
       [](Config& c) {
         payload::Proposal p{1, payload::ProtocolID::ESP, {}, {{payload::TransformType::ENCR, 12, 192}, {payload::TransformType::INTEG, 12, 0}}};
         c.ESPProposals = {p};
       },
       [](const initiator& i) { return i.authPayloads({2, str("alice")}, kKey, i.nr()); }, NotifyType::NO_PROPOSAL_CHOSEN},
      {"selectors outside what the gateway offers",
       [](Config& c) { c.LocalSubnets = {*base::Prefix::Parse("fd00:1::/64")}; c.Pool6.reset(); },
       [](const initiator& i) {
         // The peer wants IPv4 behind the gateway, which offers IPv6 only.
         return i.authPayloads({2, str("alice")}, kKey, i.nr(), {ike::dualStackTS()[0]});
       },
       NotifyType::TS_UNACCEPTABLE},
  };
  for (const Case& c : cases) {
    auto d = deps(c.edit);
    initiator i;
    handshake hs(d);
    ASSERT_TRUE(hs.OnSAInit(i.saInit(), kLocal, kPeer).Started) << c.name;
    ASSERT_FALSE(i.readSAInit(hs.OnSAInit(i.req, kLocal, kPeer).Msgs.at(0))) << c.name;
    auto b = c.inner(i);
    auto msgs = i.seal(b.FirstType(), b.Bytes(), false);
    ASSERT_TRUE(msgs.has_value()) << c.name;
    AuthAnswer r = hs.OnAuth(msgs->at(0), kLocal, kPeer);
    EXPECT_TRUE(r.Err) << c.name;
    EXPECT_FALSE(r.Done.has_value()) << c.name;
    EXPECT_EQ(errorIn(i, r.Msgs), c.want) << c.name << ": " << r.Err.message();
    EXPECT_EQ(d.Pool->Leased(), 0u) << c.name << ": nothing stays leased";
    // A resent request gets the same refusal.
    EXPECT_EQ(hs.OnAuth(msgs->at(0), kLocal, kPeer).Msgs, r.Msgs) << c.name;
  }
}

// IKE_INTERMEDIATE after ML-KEM-768 was chosen: a good request is answered with the
// ciphertext (the same octets when it comes again) and IKE_AUTH must then be message 2; a
// bad one is refused with a notify under the IKE_SA_INIT keys and ends the handshake.
TEST(HandshakeDirect, Intermediate) {
  auto kp = cryptoutil::MLKEM768GenerateKey();
  ASSERT_TRUE(kp.has_value());
  Bytes badKey = kp->encapsulationKey;
  badKey[0] = 0xff;
  badKey[1] |= 0x0f;  // the first coefficient 4095
  auto withKE = [](uint16_t group, Bytes data) {
    payload::Builder b;
    b.Add(PayloadType::KE, false, payload::MarshalKE(group, data));
    return b;
  };
  struct Case {
    const char* name;
    payload::Builder inner;
    NotifyType want;  // 0: answered
    const char* err;
  } cases[] = {
      {"ML-KEM-768", withKE(36, kp->encapsulationKey), NotifyType{0}, ""},
      {"another method", withKE(35, kp->encapsulationKey), NotifyType::INVALID_KE_PAYLOAD,
       "responder: IKE_INTERMEDIATE used method 35, negotiated 36"},
      {"short key", withKE(36, Bytes(1183, 1)), NotifyType::INVALID_SYNTAX,
       "ike: ml-kem-768 encapsulation key: cryptoutil: ml-kem-768 encapsulation key is 1183 octets, want 1184"},
      {"coefficient above q", withKE(36, badKey), NotifyType::INVALID_SYNTAX,
       "ike: ml-kem-768 encapsulation key: cryptoutil: ml-kem-768 encapsulation key fails the modulus check"},
      {"no KE", [] {
         payload::Builder b;
         b.Add(PayloadType::Nonce, false, payload::MarshalNonce(Bytes(32, 1)));
         return b;
       }(), NotifyType::INVALID_SYNTAX, "responder: IKE_INTERMEDIATE: no KE payload"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = deps([](Config& cfg) { cfg.PostQuantum = true; });
    initiator i;
    i.offerPQ = true;
    handshake hs(d);
    ASSERT_TRUE(hs.OnSAInit(i.saInit(), kLocal, kPeer).Started);
    ASSERT_FALSE(i.readSAInit(hs.OnSAInit(i.req, kLocal, kPeer).Msgs.at(0)));
    auto req = i.sealIntermediate(c.inner.FirstType(), c.inner.Bytes());
    ASSERT_TRUE(req.has_value());
    AuthAnswer r = hs.OnIntermediate(*req, kPeer);
    EXPECT_FALSE(r.Done.has_value());
    EXPECT_EQ(r.Err ? r.Err.message() : "", c.err);
    ASSERT_EQ(r.Msgs.size(), 1u);
    auto answer = payload::ParseMessage(r.Msgs[0]);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Header.ExchangeType, payload::ExchangeType::IKE_INTERMEDIATE);
    EXPECT_EQ(answer->Header.MessageID, 1u);
    auto in = i.open(r.Msgs[0]);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(payload::FindErrorNotify(in->Payloads), c.want);

    // IKE_AUTH as message 1 is not taken: after ML-KEM-768 it must come as message 2.
    auto auth = i.authPayloads({2, str("alice")}, kKey, i.nr());
    auto msgs = i.seal(auth.FirstType(), auth.Bytes(), false);
    ASSERT_TRUE(msgs.has_value());
    AuthAnswer early = hs.OnAuth(msgs->at(0), kLocal, kPeer);
    EXPECT_TRUE(early.Msgs.empty());
    EXPECT_FALSE(early.Finished());
    if (c.want != NotifyType{0}) {
      EXPECT_TRUE(hs.Finished()) << "a refused exchange ends the handshake";
      continue;
    }
    auto ke = payload::ParseKE(in->Find(PayloadType::KE)->Body);
    EXPECT_EQ(ke->Group, 36);
    EXPECT_EQ(ke->Data.size(), 1088u);
    EXPECT_EQ(hs.OnIntermediate(*req, kPeer).Msgs, r.Msgs) << "a resent request gets the same answer";
  }
}

// USE_AGGFRAG is answered (flags 0) only when the gateway accepts AGGFRAG and the peer's
// flags are ones it honours; the Child SA carries the choice and the rate.
TEST(HandshakeDirect, AggfragAnsweredWhenAcceptedAndHonoured) {
  const struct {
    const char* name;
    bool accept;
    std::optional<Bytes> offer;
    bool on;
  } cases[] = {
      {"offered, accepted", true, Bytes{0}, true},
      {"no fragmentation asked, accepted", true, Bytes{1}, true},
      {"offered, not accepted", false, Bytes{0}, false},
      {"unknown flags", true, Bytes{4}, false},
      {"no flags octet", true, Bytes{}, false},
      {"not offered", true, std::nullopt, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = deps([&](Config& c) {
      c.AggFrag = tc.accept;
      c.AggFragRate = 50000;
    });
    initiator i;
    handshake hs(d);
    ASSERT_TRUE(hs.OnSAInit(i.saInit(), kLocal, kPeer).Started);
    ASSERT_FALSE(i.readSAInit(hs.OnSAInit(i.req, kLocal, kPeer).Msgs.at(0)));
    auto b = i.authPayloads({2, str("alice")}, kKey, i.nr());
    if (tc.offer) b.Add(PayloadType::Notify, false, initiator::notify(NotifyType::USE_AGGFRAG, *tc.offer));
    auto msgs = i.seal(b.FirstType(), b.Bytes(), false);
    ASSERT_TRUE(msgs.has_value());
    AuthAnswer r = hs.OnAuth(msgs->at(0), kLocal, kPeer);
    ASSERT_TRUE(r.Done.has_value()) << r.Err.message();
    auto in = i.open(r.Msgs.at(0));
    ASSERT_TRUE(in.has_value());
    auto answered = payload::FindNotify(in->Payloads, NotifyType::USE_AGGFRAG);
    EXPECT_EQ(answered.has_value(), tc.on);
    if (answered) {
      EXPECT_EQ(answered->Data, Bytes{0});
    }
    const ike::ClientResult& child = r.Done->SA.Child;
    EXPECT_EQ(child.AggFrag, tc.on);
    EXPECT_EQ(child.IPTFSRate, tc.on ? 50000 : 0);
    if (tc.on) {
      EXPECT_EQ(child.AggFragFlags, (*tc.offer)[0]);
    }
  }
}

TEST(HandshakeDirect, FullPoolRefusesTheNextIdentity) {
  auto d = deps();
  auto run = [&](std::string_view who, uint64_t spi) {
    initiator i;
    i.spiI = spi;
    handshake hs(d);
    EXPECT_TRUE(hs.OnSAInit(i.saInit(), kLocal, kPeer).Started);
    EXPECT_FALSE(i.readSAInit(hs.OnSAInit(i.req, kLocal, kPeer).Msgs.at(0)));
    auto b = i.authPayloads({2, str(who)}, kKey, i.nr());
    AuthAnswer r = hs.OnAuth(i.seal(b.FirstType(), b.Bytes(), false)->at(0), kLocal, kPeer);
    return std::make_pair(r.Done.has_value() ? r.Done->Lease.V4 : base::IPAddr(), errorIn(i, r.Msgs));
  };
  EXPECT_EQ(run("alice", 1).first, addrFrom("10.7.0.2"));
  EXPECT_EQ(run("bob", 2).second, kInternalAddressFailure);
  EXPECT_EQ(run("alice", 3).first, addrFrom("10.7.0.2")) << "the identity holding the address gets it again";
  EXPECT_EQ(d.Pool->Leased(), 1u);
}

}  // namespace
}  // namespace kestrune::responder

namespace kestrune::responder {
namespace {

TEST(HandshakeDirect, FragmentedRequestResentAndExpiry) {
  auto d = deps([](Config& c) {
    c.PSKFor = [](const ike::Identity&) -> std::optional<Bytes> { return kKey; };
    c.HalfOpenTimeout = std::chrono::seconds(30);
  });
  initiator i;
  handshake hs(d);
  ASSERT_TRUE(hs.OnSAInit(i.saInit(), kLocal, kPeer).Started);
  EXPECT_FALSE(hs.Expired(hs.StartedAt() + std::chrono::seconds(30)));
  EXPECT_TRUE(hs.Expired(hs.StartedAt() + std::chrono::seconds(31)));
  ASSERT_FALSE(i.readSAInit(hs.OnSAInit(i.req, kLocal, kPeer).Msgs.at(0)));
  ASSERT_TRUE(i.frag);
  auto b = i.authPayloads({2, Bytes(3000, 'x')}, kKey, i.nr());
  auto frags = i.seal(b.FirstType(), b.Bytes(), true);
  ASSERT_TRUE(frags.has_value());
  ASSERT_GE(frags->size(), 3u);
  // Out of order, with a duplicate: only the last missing piece completes the request.
  AuthAnswer r;
  for (size_t k : {size_t{1}, size_t{1}, size_t{0}}) {
    r = hs.OnAuth((*frags)[k], kLocal, kPeer);
    EXPECT_FALSE(r.Finished());
    EXPECT_TRUE(r.Msgs.empty());
  }
  for (size_t k = 2; k < frags->size(); k++) r = hs.OnAuth((*frags)[k], kLocal, kPeer);
  ASSERT_TRUE(r.Done.has_value()) << r.Err.message();
  EXPECT_FALSE(r.Msgs.empty());
  EXPECT_FALSE(hs.Expired(hs.StartedAt() + std::chrono::hours(1))) << "no longer half-open";
  // The resent request: its first fragment brings the whole answer back, the others nothing.
  EXPECT_EQ(hs.OnAuth(frags->front(), kLocal, kPeer).Msgs, r.Msgs);
  EXPECT_TRUE(hs.OnAuth(frags->back(), kLocal, kPeer).Msgs.empty());
  // Another message ID is not a resend.
  auto later = ike::sealMaybeFragment(i.spiI, i.spiR, payload::ExchangeType::IKE_AUTH, payload::kFlagInitiator, 2,
                                      false, i.suite, i.keys, b.FirstType(), b.Bytes(), false);
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(hs.OnAuth(later->front(), kLocal, kPeer).Msgs.empty());
}

}  // namespace
}  // namespace kestrune::responder
