// The initiator against a small scripted responder on loopback built from the engine's
// own codec, suites and SK functions: group renegotiation, errors the gateway reports,
// AUTH checks and the processing of the IKE_AUTH answer.
#include "engine/internal/ikev2/ike/client.h"

#include <gtest/gtest.h>
#include <gcrypt.h>

#include <functional>
#include <thread>

#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::ike {
namespace {

using payload::ExchangeType;
using payload::NotifyType;
using payload::PayloadType;

Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(ClientHelpers, NATDetectionAndIdentities) {
  // Destination hash: SHA-1 of SPIi, eight zero octets, 0.0.0.0 and port 0.
  Bytes in = {1, 2, 3, 4, 5, 6, 7, 8};
  in.resize(8 + 8 + 4 + 2, 0);
  Bytes want(20);
  gcry_md_hash_buffer(GCRY_MD_SHA1, want.data(), in.data(), in.size());
  EXPECT_EQ(natDetectionHash(0x0102030405060708ULL, 0, base::IPAddr::V4(0, 0, 0, 0), 0), want);
  // A mapped address hashes in its 4-octet form.
  EXPECT_EQ(natDetectionHash(9, 7, *base::IPAddr::Parse("::ffff:192.0.2.1"), 500),
            natDetectionHash(9, 7, *base::IPAddr::Parse("192.0.2.1"), 500));

  EXPECT_EQ(IPIdentity(*base::IPAddr::Parse("192.0.2.1")), (Identity{1, {192, 0, 2, 1}}));
  EXPECT_EQ(IPIdentity(*base::IPAddr::Parse("2001:db8::1")).Type, 5);
  EXPECT_EQ(IPIdentity(*base::IPAddr::Parse("2001:db8::1")).Data.size(), 16u);
  EXPECT_EQ(idBody(Identity{2, str("vpn")}), (Bytes{2, 0, 0, 0, 'v', 'p', 'n'}));

  Client byName(ClientConfig{"vpn.example", 0, 0, {}, {}, std::nullopt, std::nullopt});
  EXPECT_EQ(byName.expectedServerID(), (Identity{2, str("vpn.example")}));
  Client byIP(ClientConfig{"192.0.2.9", 0, 0, {}, {}, std::nullopt, std::nullopt});
  EXPECT_EQ(byIP.expectedServerID(), (Identity{1, {192, 0, 2, 9}}));
  Client named(ClientConfig{"192.0.2.9", 0, 0, {}, {}, Identity{2, str("gw")}, std::nullopt});
  EXPECT_EQ(named.expectedServerID(), (Identity{2, str("gw")}));
}

TEST(ClientHelpers, PSKAuthMatchesTheRFCConstruction) {
  auto prf = *transform::PRF(5);
  Bytes octets = *AuthOctets(prf, str("REQ"), str("NONCE"), str("skp"), str("id"), {});
  Bytes expectOctets = str("REQNONCE");
  Bytes mac = *prf.Apply(str("skp"), str("id"));
  expectOctets.insert(expectOctets.end(), mac.begin(), mac.end());
  EXPECT_EQ(octets, expectOctets);
  Bytes pad = *prf.Apply(str("secret"), str("Key Pad for IKEv2"));
  EXPECT_EQ(*PSKAuth(prf, str("secret"), octets), *prf.Apply(pad, octets));
  auto ts = dualStackTS();
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0].EndAddr.String(), "255.255.255.255");
  EXPECT_EQ(ts[1].EndAddr.String(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(ts[1].EndPort, 65535);
}

// A responder that answers IKE_SA_INIT and IKE_AUTH the way a script tells it to.
struct Script {
  std::vector<uint16_t> askGroups;  // INVALID_KE_PAYLOAD answers, in order
  uint16_t chooseGroup = 0;         // 0: the group sent
  NotifyType initError{0};
  Bytes psk = str("correct horse");
  bool authFailedNotify = false;
  std::vector<payload::CFGAttr> cp = {
      {payload::CFGAttrType::INTERNAL_IP4_ADDRESS, {10, 20, 30, 201}},
      {payload::CFGAttrType::INTERNAL_IP4_DNS, {10, 20, 30, 1}},
      {payload::CFGAttrType::INTERNAL_IP4_DNS, {10, 20, 30, 2}},
      {payload::CFGAttrType::INTERNAL_IP6_DNS, Bytes(16, 0x20)},
  };
  Bytes espSPI = {0xc0, 0xff, 0xee, 0x01};
  bool garbageFirst = false;  // junk datagrams before every answer
  // Changes to the answers' proposals, made before the responder uses them itself.
  std::function<void(payload::Proposal&)> editIKE, editESP;
  size_t nonceLen = 32;
  std::optional<PayloadType> criticalInit, criticalAuth;  // an extra empty payload marked critical
  NotifyType authError{0};                                // an error notify inside SK instead of the answer
  NotifyType unprotected{0};                              // a plain error notify before the IKE_AUTH answer
  bool onlyUnprotected = false;                           // ... and no answer at all
};

class FakeResponder {
 public:
  explicit FakeResponder(Script s) : script(std::move(s)) {
    ike = std::move(*base::UDPSocket::Listen({base::IPAddr::V4(127, 0, 0, 1), 0}));
    natt = std::move(*base::UDPSocket::Listen({base::IPAddr::V4(127, 0, 0, 1), 0}));
    th = std::thread([this] { serve(); });
  }
  ~FakeResponder() {
    ike->Close();
    natt->Close();
    th.join();
  }
  ClientConfig config() const {
    return ClientConfig{"127.0.0.1", ike->LocalAddr().port, natt->LocalAddr().port, script.psk,
                        Identity{2, str("client")}, std::nullopt,
                        vlog::Text(std::make_shared<base::NullWriter>())};
  }

  Script script;
  std::vector<uint16_t> groupsSeen;
  std::vector<Bytes> initSPIsAndNonces;
  bool gotAuth = false;

 private:
  void serve() {
    Bytes buf(65535);
    base::AddrPort from;
    size_t asked = 0;
    for (;;) {
      auto n = ike->Read(buf, base::Context(), &from);
      if (!n) return;
      auto msg = payload::ParseMessage(ByteView(buf.data(), *n));
      if (!msg) continue;
      reqInit.assign(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      auto ke = payload::ParseKE(msg->Find(PayloadType::KE)->Body);
      groupsSeen.push_back(ke->Group);
      Bytes spiNonce;
      for (int i = 0; i < 8; i++) spiNonce.push_back(buf[static_cast<size_t>(i)]);
      auto nonceBody = msg->Find(PayloadType::Nonce)->Body;
      spiNonce.insert(spiNonce.end(), nonceBody.begin(), nonceBody.end());
      initSPIsAndNonces.push_back(spiNonce);
      spiI = msg->Header.InitiatorSPI;
      if (asked < script.askGroups.size()) {
        uint16_t g = script.askGroups[asked++];
        Bytes data = {static_cast<uint8_t>(g >> 8), static_cast<uint8_t>(g)};
        reply(from, {}, {{PayloadType::Notify, payload::MarshalNotify({}, NotifyType::INVALID_KE_PAYLOAD, {}, data)}}, 0);
        continue;
      }
      if (script.initError != NotifyType{0}) {
        reply(from, {}, {{PayloadType::Notify, payload::MarshalNotify({}, script.initError, {}, {})}}, 0);
        continue;
      }
      if (!answerInit(*msg, ke->Group, ke->Data, from)) return;
      break;
    }
    // IKE_AUTH on the NAT-T socket, with the non-ESP marker.
    for (;;) {
      auto n = natt->Read(buf, base::Context(), &from);
      if (!n) return;
      if (*n < 4) continue;
      ByteView m(buf.data() + 4, *n - 4);
      auto inner = decryptAndParseInners(m, false, suite, keys);
      if (!inner) continue;
      gotAuth = true;
      answerAuth(*inner, from);
    }
  }

  // Truncated, empty, random and foreign-SPI datagrams, shaped after a real one.
  static void junk(base::UDPSocket& s, const base::AddrPort& to, const Bytes& real) {
    (void)s.Write(Bytes{}, to);
    (void)s.Write(Bytes{1, 2, 3}, to);
    (void)s.Write(Bytes(real.begin(), real.begin() + static_cast<ptrdiff_t>(real.size() / 2)), to);
    Bytes other = real;
    size_t off = real.size() >= 4 && real[0] == 0 && real[1] == 0 && real[2] == 0 && real[3] == 0 ? 4 : 0;
    other[off] ^= 0xff;  // another initiator SPI
    (void)s.Write(other, to);
    Bytes noise(1200);
    for (size_t i = 0; i < noise.size(); i++) noise[i] = static_cast<uint8_t>(i * 7 + 3);
    (void)s.Write(noise, to);
  }

  void reply(const base::AddrPort& to, ByteView, std::vector<std::pair<PayloadType, Bytes>> pls, uint64_t responderSPI) {
    payload::Builder b;
    for (auto& [t, body] : pls) b.Add(t, false, body);
    if (script.criticalInit && responderSPI != 0) b.Add(*script.criticalInit, true, {});
    payload::Header h;
    h.InitiatorSPI = spiI;
    h.ResponderSPI = responderSPI;
    h.NextPayload = b.FirstType();
    h.ExchangeType = ExchangeType::IKE_SA_INIT;
    h.Flags = payload::kFlagResponse;
    h.Length = static_cast<uint32_t>(28 + b.Bytes().size());
    Bytes out = h.Marshal();
    out.insert(out.end(), b.Bytes().begin(), b.Bytes().end());
    respInit = out;
    if (script.garbageFirst) junk(*ike, to, out);
    (void)ike->Write(out, to);
  }

  bool answerInit(const payload::Message& req, uint16_t group, const Bytes& peerPub, const base::AddrPort& to) {
    uint16_t g = script.chooseGroup ? script.chooseGroup : group;
    auto props = payload::ParseSA(req.Find(PayloadType::SA)->Body);
    // Answer with the first offered proposal cut down to one transform per type.
    payload::Proposal p;
    p.Num = 1;
    p.Protocol = payload::ProtocolID::IKE;
    p.Transforms = {{payload::TransformType::ENCR, 20, 256}, {payload::TransformType::PRF, 5, 0}, {payload::TransformType::DH, g, 0}};
    if (script.editIKE) script.editIKE(p);
    auto sel = SelectIKESuite(std::vector<payload::Proposal>{p});
    suite = sel->suite;
    auto dh = std::move(*transform::DH(group));
    Bytes pub = *dh->Generate();
    Bytes shared = *dh->ComputeSecret(peerPub);
    nr.assign(script.nonceLen, 0x77);
    ni.assign(req.Find(PayloadType::Nonce)->Body.begin(), req.Find(PayloadType::Nonce)->Body.end());
    spiR = 0x1122334455667788ULL;
    keys = DeriveIKEKeys(*suite.PRF, shared, ni, spiI, spiR, nr, suite.encKeyLen(), 0)->keys;
    payload::Builder b;
    reply(to, {},
          {{PayloadType::SA, payload::MarshalSA(std::vector<payload::Proposal>{p})},
           {PayloadType::KE, payload::MarshalKE(group, pub)},
           {PayloadType::Nonce, payload::MarshalNonce(nr)},
           {PayloadType::Notify, payload::MarshalNotify({}, NotifyType::IKEV2_FRAGMENTATION_SUPPORTED, {}, {})}},
          spiR);
    return props.has_value();
  }

  void answerAuth(const InnerPayloads& in, const base::AddrPort& to) {
    if (script.unprotected != NotifyType{0}) {
      // A plain IKE_AUTH response that anyone who knows the SPIs could have sent.
      Bytes n = payload::MarshalNotify({}, script.unprotected, {}, {});
      payload::Header h{spiI, spiR, PayloadType::Notify, payload::kVersion, ExchangeType::IKE_AUTH,
                        payload::kFlagResponse, 1, static_cast<uint32_t>(28 + 4 + n.size())};
      payload::Builder nb;
      nb.Add(PayloadType::Notify, false, n);
      Bytes plain(4, 0), header = h.Marshal();
      plain.insert(plain.end(), header.begin(), header.end());
      plain.insert(plain.end(), nb.Bytes().begin(), nb.Bytes().end());
      (void)natt->Write(plain, to);
      if (script.onlyUnprotected) return;
    }
    payload::Builder b;
    if (script.authFailedNotify || script.authError != NotifyType{0}) {
      NotifyType t = script.authFailedNotify ? NotifyType::AUTHENTICATION_FAILED : script.authError;
      b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, t, {}, {}));
    } else {
      Identity gw{2, str("gateway")};
      Bytes idr = idBody(gw);
      Bytes octets = *AuthOctets(*suite.PRF, respInit, ni, keys.SKpr, idr, {});
      Bytes mac = *PSKAuth(*suite.PRF, script.psk, octets);
      b.Add(PayloadType::IDr, false, idr);
      b.Add(PayloadType::AUTH, false, payload::MarshalAuth(payload::AuthMethod::SHARED_KEY_MIC, mac));
      b.Add(PayloadType::CP, false, payload::MarshalCP(payload::CFGType::CFG_REPLY, script.cp));
      payload::Proposal esp{1, payload::ProtocolID::ESP, script.espSPI,
                            {{payload::TransformType::ENCR, 20, 256}, {payload::TransformType::ESN, 0, 0}}};
      if (script.editESP) script.editESP(esp);
      b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{esp}));
      auto ts = payload::MarshalTS(dualStackTS());
      b.Add(PayloadType::TSi, false, ts);
      b.Add(PayloadType::TSr, false, ts);
      if (script.criticalAuth) b.Add(*script.criticalAuth, true, {});
    }
    (void)in;
    auto msg = buildEncryptedMessage(spiI, spiR, ExchangeType::IKE_AUTH, payload::kFlagResponse, 1, true, suite, keys,
                                     b.FirstType(), b.Bytes());
    Bytes marked(4, 0);
    marked.insert(marked.end(), msg->begin(), msg->end());
    if (script.garbageFirst) {
      Bytes forged = marked;
      forged[forged.size() - 1] ^= 1;  // right SPIs, broken ICV
      (void)natt->Write(forged, to);
      junk(*natt, to, marked);
    }
    (void)natt->Write(marked, to);
  }

  std::unique_ptr<base::UDPSocket> ike, natt;
  std::thread th;
  uint64_t spiI = 0, spiR = 0;
  Suite suite;
  SAKeys keys;
  Bytes ni, nr, reqInit, respInit;
};

TEST(ClientHandshake, FullHandshakeAfterGroupRetry) {
  FakeResponder gw(Script{.askGroups = {19}});
  Client c(gw.config());
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(gw.groupsSeen, (std::vector<uint16_t>{31, 19}));
  ASSERT_EQ(gw.initSPIsAndNonces.size(), 2u);
  EXPECT_EQ(gw.initSPIsAndNonces[0], gw.initSPIsAndNonces[1]);  // same SPIi and nonce
  EXPECT_EQ(r->AssignedIP.String(), "10.20.30.201");
  ASSERT_EQ(r->DNS.size(), 3u);
  EXPECT_EQ(r->DNS[0].String(), "10.20.30.1");
  EXPECT_EQ(r->DNS[2].String(), "2020:2020:2020:2020:2020:2020:2020:2020");
  EXPECT_EQ(r->OutboundSPI, 0xc0ffee01u);
  EXPECT_NE(r->InboundSPI, 0u);
  EXPECT_EQ(r->Suite.EncrID, 20);
  EXPECT_EQ(r->EncKeyOut.size(), 36u);
  EXPECT_EQ(r->ServerAddr.port, gw.config().NATTPort);
  EXPECT_EQ(c.nextMessageID(), 2u);
  EXPECT_TRUE(BuildTunnel(*r).has_value());
}

TEST(ClientHandshake, JunkBeforeEveryAnswerIsDropped) {
  FakeResponder gw(Script{.askGroups = {19}, .garbageFirst = true});
  Client c(gw.config());
  auto r = c.Connect();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->AssignedIP.String(), "10.20.30.201");
}

TEST(ClientHandshake, GatewayRefusals) {
  struct Case {
    const char* name;
    Script script;
    const char* want;
  };
  Case cases[] = {
      {"retry refused", Script{.askGroups = {19, 20}},
       "IKE_SA_INIT: ike: responder refused key exchange group 20 after a retry"},
      {"same group again", Script{.askGroups = {19, 19}},
       "IKE_SA_INIT: ike: responder asked for key exchange group 19, which we already sent"},
      {"asked for the group sent", Script{.askGroups = {31}},
       "IKE_SA_INIT: ike: responder asked for key exchange group 31, which we already sent"},
      {"no proposal", Script{.initError = NotifyType::NO_PROPOSAL_CHOSEN},
       "IKE_SA_INIT: server rejected SA_INIT: NO_PROPOSAL_CHOSEN"},
      {"other group chosen", Script{.chooseGroup = 19}, "IKE_SA_INIT: ike: responder chose key exchange group 19, we sent 31"},
      {"auth failed notify", Script{.authFailedNotify = true},
       "IKE_AUTH (PSK): authentication failed: server reported AUTHENTICATION_FAILED"},
      {"other error notify", Script{.authError = NotifyType::TS_UNACCEPTABLE},
       "IKE_AUTH (PSK): server reported TS_UNACCEPTABLE"},
  };
  for (auto& c : cases) {
    FakeResponder gw(c.script);
    Client cl(gw.config());
    auto r = cl.Connect();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(ClientHandshake, WrongKeyAndMissingAddress) {
  {
    FakeResponder gw(Script{});
    ClientConfig cfg = gw.config();
    cfg.PSK = str("wrong key");
    Client cl(cfg);
    auto r = cl.Connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "IKE_AUTH (PSK): authentication failed: ike: server AUTH does not match the pre-shared key");
    EXPECT_TRUE(errors::Is(r.error(), ErrAuthFailed));
  }
  {
    Script s;
    s.cp = {{payload::CFGAttrType::INTERNAL_IP4_ADDRESS, Bytes(16, 1)}};
    FakeResponder gw(s);
    Client cl(gw.config());
    auto r = cl.Connect();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "IKE_AUTH (PSK): server did not assign an internal address");
  }
  {
    Script s;
    s.cp = {{payload::CFGAttrType::INTERNAL_IP6_ADDRESS, Bytes(17, 0x20)}};
    s.espSPI = Bytes(8, 1);  // not 4 octets: no outbound SPI
    FakeResponder gw(s);
    Client cl(gw.config());
    auto r = cl.Connect();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->AssignedIP.valid());
    EXPECT_EQ(r->Prefix6, 0x20);
    EXPECT_EQ(r->OutboundSPI, 0u);
  }
}

TEST(ClientHandshake, SilentGatewayTimesOutAndCloseUnblocks) {
  auto silent = base::UDPSocket::Listen({base::IPAddr::V4(127, 0, 0, 1), 0});
  ClientConfig cfg{"127.0.0.1", (*silent)->LocalAddr().port, 0, str("k"), Identity{2, str("c")}, std::nullopt,
                   vlog::Text(std::make_shared<base::NullWriter>())};
  Client c(cfg);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)c.Close();
  });
  auto start = base::Clock::now();
  auto r = c.Connect();
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(r.error().message().rfind("IKE_SA_INIT: ", 0), 0u) << r.error().message();
}

// Answers the client must not take: they were not offered, or RFC 7296 forbids them.
TEST(ClientHandshake, AnswersOutsideTheOfferAreRefused) {
  using payload::TransformType;
  auto setTransform = [](TransformType type, uint16_t id, uint16_t keyLen) {
    return [=](payload::Proposal& p) {
      for (auto& t : p.Transforms) {
        if (t.Type == type) t = {type, id, keyLen};
      }
    };
  };
  struct Case {
    const char* name;
    Script script;
    const char* want;
  };
  Case cases[] = {
      {"ESN 1 chosen", Script{.editESP = setTransform(TransformType::ESN, 1, 0)},
       "IKE_AUTH (PSK): cannot resolve ESP suite: ike: responder chose ESN 1, which was not offered"},
      {"ESP key length not offered", Script{.editESP = setTransform(TransformType::ENCR, 20, 192)},
       "IKE_AUTH (PSK): cannot resolve ESP suite: ike: responder chose ENCR 20 (192 bits), which was not offered"},
      {"ESP proposal number not offered", Script{.editESP = [](payload::Proposal& p) { p.Num = 12; }},
       "IKE_AUTH (PSK): cannot resolve ESP suite: ike: responder chose proposal 12, which was not offered"},
      // Proposal 1 offers PRF 5, 6 and 7; SHA-1 only comes with AES-CBC.
      {"PRF of another proposal", Script{.editIKE = setTransform(TransformType::PRF, 2, 0)},
       "IKE_SA_INIT: cannot resolve negotiated suite: ike: responder chose PRF 2, which was not offered"},
      {"two groups",
       Script{.editIKE = [](payload::Proposal& p) { p.Transforms.push_back({TransformType::DH, 19, 0}); }},
       "IKE_SA_INIT: cannot resolve negotiated suite: ike: responder chose 2 DH transforms instead of one"},
      {"nonce of 15 octets", Script{.nonceLen = 15}, "IKE_SA_INIT: payload: nonce of 15 octets, not 16 to 256"},
      {"nonce of 257 octets", Script{.nonceLen = 257}, "IKE_SA_INIT: payload: nonce of 257 octets, not 16 to 256"},
      {"unknown critical payload in IKE_SA_INIT", Script{.criticalInit = PayloadType{49}},
       "IKE_SA_INIT: payload: unsupported payload type 49 is marked critical"},
      {"unknown critical payload inside SK", Script{.criticalAuth = PayloadType{200}},
       "IKE_AUTH (PSK): payload: unsupported payload type 200 is marked critical"},
  };
  for (auto& c : cases) {
    FakeResponder gw(c.script);
    Client cl(gw.config());
    auto r = cl.Connect();
    EXPECT_FALSE(r.has_value()) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // The edges of what is allowed still connect.
  for (Script s : {Script{.nonceLen = 16}, Script{.nonceLen = 256}, Script{.criticalAuth = PayloadType::VendorID}}) {
    FakeResponder gw(s);
    Client cl(gw.config());
    auto r = cl.Connect();
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
}

// An error notify outside SK carries no proof of origin; the encrypted answer that
// follows it decides.
TEST(ClientHandshake, UnprotectedErrorNotifyIsIgnored) {
  for (NotifyType t : {NotifyType::AUTHENTICATION_FAILED, NotifyType::NO_PROPOSAL_CHOSEN}) {
    FakeResponder gw(Script{.unprotected = t});
    Client c(gw.config());
    auto r = c.Connect();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->AssignedIP.String(), "10.20.30.201");
  }
  // With nothing after it, the attempt ends without an answer, and says what it ignored.
  FakeResponder gw(Script{.unprotected = NotifyType::AUTHENTICATION_FAILED, .onlyUnprotected = true});
  auto logs = std::make_shared<base::StringWriter>();
  ClientConfig cfg = gw.config();
  cfg.Logger = vlog::Text(logs);
  Client c(cfg);
  std::thread closer([&] {
    // Close once the client has seen the notify (generous bound; normally milliseconds).
    auto until = base::Clock::now() + std::chrono::seconds(8);
    while (logs->str().find("ignoring an unauthenticated") == std::string::npos && base::Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)c.Close();
  });
  auto r = c.Connect();
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(errors::Is(r.error(), ErrAuthFailed));
  EXPECT_NE(r.error().message().find("(an unauthenticated AUTHENTICATION_FAILED notify arrived and was ignored)"),
            std::string::npos)
      << r.error().message();
  EXPECT_NE(logs->str().find("ikev2 client: ignoring an unauthenticated AUTHENTICATION_FAILED notify"),
            std::string::npos)
      << logs->str();
}

}  // namespace
}  // namespace kestrune::ike
