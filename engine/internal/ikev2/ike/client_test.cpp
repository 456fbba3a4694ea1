// The initiator against a small scripted responder on loopback built from the engine's
// own codec, suites and SK functions: group renegotiation, errors the gateway reports,
// AUTH checks and the processing of the IKE_AUTH answer.
#include "engine/internal/ikev2/ike/client.h"

#include <gtest/gtest.h>
#include <gcrypt.h>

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
    auto sel = SelectIKESuite(std::vector<payload::Proposal>{p});
    suite = sel->suite;
    auto dh = std::move(*transform::DH(group));
    Bytes pub = *dh->Generate();
    Bytes shared = *dh->ComputeSecret(peerPub);
    nr.assign(32, 0x77);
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
    payload::Builder b;
    if (script.authFailedNotify) {
      b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, NotifyType::AUTHENTICATION_FAILED, {}, {}));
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
      b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{esp}));
      auto ts = payload::MarshalTS(dualStackTS());
      b.Add(PayloadType::TSi, false, ts);
      b.Add(PayloadType::TSr, false, ts);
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
      {"no proposal", Script{.initError = NotifyType::NO_PROPOSAL_CHOSEN}, "IKE_SA_INIT: server rejected SA_INIT: notify 14"},
      {"other group chosen", Script{.chooseGroup = 19}, "IKE_SA_INIT: ike: responder chose key exchange group 19, we sent 31"},
      {"auth failed notify", Script{.authFailedNotify = true}, "IKE_AUTH (PSK): server: notify 24: authentication failed"},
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
    EXPECT_EQ(r.error().message(), "IKE_AUTH (PSK): authentication failed: ike: PSK authentication failed");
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
    FakeResponder gw(s);
    Client cl(gw.config());
    auto r = cl.Connect();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_FALSE(r->AssignedIP.valid());
    EXPECT_EQ(r->Prefix6, 0x20);
  }
}

TEST(ClientHandshake, AnswerWithoutChildSPIIsRefused) {
  // Without the gateway's SPI no ESP packet could reach it.
  for (const Bytes& spi : {Bytes(8, 1), Bytes(4, 0), Bytes{}}) {
    FakeResponder gw(Script{.espSPI = spi});
    Client cl(gw.config());
    auto r = cl.Connect();
    ASSERT_FALSE(r.has_value()) << spi.size();
    EXPECT_EQ(r.error().message(), "IKE_AUTH (PSK): ike: IKE_AUTH response carried no Child SA SPI");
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

}  // namespace
}  // namespace kestrune::ike
