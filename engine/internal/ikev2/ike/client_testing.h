// A scripted IKE gateway for the initiator's tests, built from the engine's own codec,
// suites and SK functions: it answers IKE_SA_INIT and IKE_AUTH as a Script says and then
// (handOver) leaves its socket to the test, which drives the IKE SA through Gateway.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "base/bytes.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/cryptoutil/mlkem.h"
#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::ike::scripted {

using payload::ExchangeType;
using payload::NotifyType;
using payload::PayloadType;

inline Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }
class FakeResponder;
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
  int dropInits = 0;          // IKE_SA_INIT requests left unanswered first
  int dropAuths = 0;          // IKE_AUTH requests left unanswered first
  Bytes cookie;               // asked for before the first real answer
  bool handOver = false;      // stop serving after the IKE_AUTH answer: the test drives the socket
  // Changes to the answers' proposals, made before the responder uses them itself.
  std::function<void(payload::Proposal&)> editIKE, editESP;
  size_t nonceLen = 32;
  std::optional<PayloadType> criticalInit, criticalAuth;  // an extra empty payload marked critical
  NotifyType authError{0};                                // an error notify inside SK instead of the answer
  NotifyType unprotected{0};                              // a plain error notify before the IKE_AUTH answer
  bool onlyUnprotected = false;                           // ... and no answer at all
  bool mobike = false;                                    // MOBIKE_SUPPORTED in the IKE_AUTH answer
  std::optional<Bytes> aggfrag;                           // USE_AGGFRAG with this data in the IKE_AUTH answer
  // Answers every IKE_AUTH request itself instead (EAP exchanges).
  std::function<void(FakeResponder&, const payload::Header&, const InnerPayloads&)> onAuth;
  // INTERMEDIATE_EXCHANGE_SUPPORTED in the IKE_SA_INIT answer; editIKE adds the ADDKE1
  // transform. An IKE_INTERMEDIATE request is answered with KE(interGroup, ciphertext)
  // under interExchange and interMsgID (0: the request's), and the keys are replaced.
  bool intermediate = false;
  uint16_t interGroup = 36;
  ExchangeType interExchange = ExchangeType::IKE_INTERMEDIATE;
  uint32_t interMsgID = 0;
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
                        getenv("IKE_TEST_LOG") ? vlog::Text(std::make_shared<base::StdioWriter>(stderr)) : vlog::Text(std::make_shared<base::NullWriter>())};
  }

  Script script;
  std::vector<uint16_t> groupsSeen;
  std::vector<Bytes> initSPIsAndNonces;
  std::vector<Bytes> initRequests, authRequests;  // as received
  bool gotAuth = false;
  std::atomic<bool> handedOver{false};
  // After IKE_INTERMEDIATE: IntAuth_i | IntAuth_r | 00000002 as computed here, and whether
  // the client's AUTH covered exactly that.
  Bytes intAuth;
  bool clientAuthCoversIntAuth = false;

  // The IKE SA as the gateway sees it, for tests that go on after the handshake.
  std::unique_ptr<base::UDPSocket> ike, natt;
  base::AddrPort client;
  uint64_t spiI = 0, spiR = 0;
  Suite suite;
  SAKeys keys;
  Bytes ni, nr, reqInit, respInit;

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
      initRequests.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
      if (script.dropInits > 0) {
        script.dropInits--;
        continue;
      }
      if (!script.cookie.empty()) {
        auto first = msg->Payloads.empty() ? std::optional<payload::NotifyPayload>()
                                            : payload::FindNotify(std::span(msg->Payloads).first(1), NotifyType::COOKIE);
        if (!first || first->Data != script.cookie) {
          spiI = msg->Header.InitiatorSPI;
          reply(from, {}, {{PayloadType::Notify, payload::MarshalNotify({}, NotifyType::COOKIE, {}, script.cookie)}}, 0);
          continue;
        }
      }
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
      if (m[18] == static_cast<uint8_t>(ExchangeType::IKE_INTERMEDIATE)) {
        answerIntermediate(m, *inner, from);
        continue;
      }
      authRequests.emplace_back(m.begin(), m.end());
      if (script.dropAuths > 0) {
        script.dropAuths--;
        continue;
      }
      gotAuth = true;
      client = from;
      if (script.onAuth) {
        script.onAuth(*this, *payload::ParseHeader(m), *inner);
        continue;
      }
      answerAuth(*inner, from);
      if (script.handOver) {
        handedOver = true;
        return;
      }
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
    std::vector<std::pair<PayloadType, Bytes>> pls = {
        {PayloadType::SA, payload::MarshalSA(std::vector<payload::Proposal>{p})},
        {PayloadType::KE, payload::MarshalKE(group, pub)},
        {PayloadType::Nonce, payload::MarshalNonce(nr)},
        {PayloadType::Notify, payload::MarshalNotify({}, NotifyType::IKEV2_FRAGMENTATION_SUPPORTED, {}, {})}};
    if (script.intermediate) {
      pls.push_back(
          {PayloadType::Notify, payload::MarshalNotify({}, NotifyType::INTERMEDIATE_EXCHANGE_SUPPORTED, {}, {})});
    }
    reply(to, {}, std::move(pls), spiR);
    return props.has_value();
  }

  // RFC 9242 section 3.2, written out on the message itself: its header and SK header with
  // the lengths of a message that has no IV, padding, Pad Length or ICV, then the inner
  // payloads in the clear.
  static Bytes intAuthOctets(ByteView msg, ByteView inner) {
    Bytes out(msg.begin(), msg.begin() + 32);  // IKE header, SK generic header
    uint32_t len = static_cast<uint32_t>(32 + inner.size());
    out[24] = static_cast<uint8_t>(len >> 24);
    out[25] = static_cast<uint8_t>(len >> 16);
    out[26] = static_cast<uint8_t>(len >> 8);
    out[27] = static_cast<uint8_t>(len);
    out[30] = static_cast<uint8_t>((4 + inner.size()) >> 8);
    out[31] = static_cast<uint8_t>(4 + inner.size());
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  }

  void answerIntermediate(ByteView req, const InnerPayloads& in, const base::AddrPort& to) {
    auto ke = payload::ParseKE(in.Find(PayloadType::KE)->Body);
    auto enc = cryptoutil::MLKEM768Encapsulate(ke->Data);
    payload::Builder b;
    b.Add(PayloadType::KE, false, payload::MarshalKE(script.interGroup, enc->ciphertext));
    uint32_t id = script.interMsgID ? script.interMsgID : base::getBE32(req.data() + 20);
    Bytes resp = *buildEncryptedMessage(spiI, spiR, script.interExchange, payload::kFlagResponse, id, true, suite, keys,
                                        b.FirstType(), b.Bytes());
    Bytes authI = *suite.PRF->Apply(keys.SKpi, intAuthOctets(req, in.Chain));
    Bytes authR = *suite.PRF->Apply(keys.SKpr, intAuthOctets(resp, b.Bytes()));
    intAuth = authI;
    intAuth.insert(intAuth.end(), authR.begin(), authR.end());
    base::appendBE32(intAuth, 2);
    // SKEYSEED' = prf(SK_d, secret | Ni | Nr), as in a rekey of the IKE SA with unchanged SPIs.
    keys = *DeriveRekeyedIKEKeys(*suite.PRF, keys.SKd, enc->sharedSecret, spiI, spiR, ni, nr, suite.encKeyLen(), 0);
    Bytes marked(4, 0);
    marked.insert(marked.end(), resp.begin(), resp.end());
    (void)natt->Write(marked, to);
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
      if (!intAuth.empty()) {
        Bytes idi(in.Find(PayloadType::IDi)->Body.begin(), in.Find(PayloadType::IDi)->Body.end());
        Bytes want = *PSKAuth(*suite.PRF, script.psk, *AuthOctets(*suite.PRF, reqInit, nr, keys.SKpi, idi, intAuth));
        clientAuthCoversIntAuth = payload::ParseAuth(in.Find(PayloadType::AUTH)->Body)->Data == want;
      }
      Identity gw{2, str("gateway")};
      Bytes idr = idBody(gw);
      Bytes octets = *AuthOctets(*suite.PRF, respInit, ni, keys.SKpr, idr, intAuth);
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
      if (script.mobike) b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, NotifyType::MOBIKE_SUPPORTED, {}, {}));
      if (script.aggfrag) {
        b.Add(PayloadType::Notify, false, payload::MarshalNotify({}, NotifyType::USE_AGGFRAG, {}, *script.aggfrag));
      }
    }
    uint32_t id = intAuth.empty() ? 1 : 2;
    auto msg = buildEncryptedMessage(spiI, spiR, ExchangeType::IKE_AUTH, payload::kFlagResponse, id, true, suite, keys,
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

  std::thread th;
};

// ---- After the handshake: the gateway side driven by the test ----

// One IKE SA seen from the gateway.
struct GwSA {
  uint64_t spiI = 0, spiR = 0;
  bool gwInitiator = false;  // the gateway made this SA (by rekeying)
  Suite suite;
  SAKeys keys;
  uint32_t nextReq = 0;  // the gateway's next request ID on it
};

struct Got {
  payload::Header h;
  InnerPayloads in;
  Bytes raw;
};

// The gateway's socket after the handshake: seals, sends, receives and opens.
class Gateway {
 public:
  explicit Gateway(FakeResponder& f) : gw(f) {
    auto deadline = base::Clock::now() + std::chrono::seconds(10);
    while (!gw.handedOver && base::Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!gw.handedOver) {
      ADD_FAILURE() << "the responder never answered IKE_AUTH";
      return;
    }
    sa = GwSA{gw.spiI, gw.spiR, false, gw.suite, gw.keys, 0};
    handshake = gw.authRequests;
  }

  static Bytes seal(const GwSA& on, ExchangeType exch, bool response, uint32_t id, const payload::Builder& b) {
    uint8_t flags = (on.gwInitiator ? payload::kFlagInitiator : 0) | (response ? payload::kFlagResponse : 0);
    return *buildEncryptedMessage(on.spiI, on.spiR, exch, flags, id, !on.gwInitiator, on.suite, on.keys,
                                  b.FirstType(), b.Bytes());
  }
  void send(const Bytes& m) {
    Bytes marked(4, 0);
    marked.insert(marked.end(), m.begin(), m.end());
    (void)gw.natt->Write(marked, gw.client);
  }
  // Sends a request with the SA's next ID; returns its octets (to resend them).
  Bytes request(GwSA& on, ExchangeType exch, const payload::Builder& b) {
    Bytes m = seal(on, exch, false, on.nextReq++, b);
    send(m);
    return m;
  }
  void respond(const GwSA& on, const Got& to, const payload::Builder& b) {
    send(seal(on, to.h.ExchangeType, true, to.h.MessageID, b));
  }
  // The next IKE message of one of the SAs, opened; none within the time.
  std::optional<Got> recv(std::initializer_list<GwSA*> sas, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    Bytes buf(65535);
    auto [ctx, cancel] = base::WithTimeout(base::Context(), within);
    for (;;) {
      auto n = gw.natt->Read(buf, ctx);
      if (!n) return std::nullopt;
      if (*n < 5 || buf[0] || buf[1] || buf[2] || buf[3]) continue;  // keepalive or ESP
      Bytes m(buf.begin() + 4, buf.begin() + static_cast<ptrdiff_t>(*n));
      auto h = payload::ParseHeader(m);
      if (!h) continue;
      // A slow answer to IKE_AUTH leaves the client's resends of it queued here.
      if (std::find(handshake.begin(), handshake.end(), m) != handshake.end()) continue;
      // The client resends its requests every few milliseconds here: one copy is enough.
      if (dedupe && !h->IsResponse() && std::find(seen.begin(), seen.end(), m) != seen.end()) continue;
      for (GwSA* on : sas) {
        if (h->InitiatorSPI != on->spiI || h->ResponderSPI != on->spiR) continue;
        auto in = decryptAndParseInners(m, on->gwInitiator, on->suite, on->keys);
        if (!in) continue;
        if (!h->IsResponse()) seen.push_back(m);
        return Got{*h, std::move(*in), m};
      }
    }
  }
  std::optional<Got> recv(std::chrono::milliseconds within = std::chrono::seconds(10)) { return recv({&sa}, within); }

  FakeResponder& gw;
  GwSA sa;
  bool dedupe = true;
  std::vector<Bytes> seen;
  std::vector<Bytes> handshake;  // the IKE_AUTH requests the responder saw
};

inline Bytes be32(uint32_t v) {
  Bytes b;
  base::appendBE32(b, v);
  return b;
}
inline Bytes be64(uint64_t v) {
  Bytes b;
  base::appendBE64(b, v);
  return b;
}

// The gateway's ESP proposal in its own rekey: one proposal, AES-GCM 256.
inline payload::Proposal gwESP(uint32_t spi) {
  return payload::Proposal{1, payload::ProtocolID::ESP, be32(spi),
                           {{payload::TransformType::ENCR, 20, 256}, {payload::TransformType::ESN, 0, 0}}};
}
inline payload::Proposal gwIKE(uint64_t spi, uint16_t group = 31) {
  return payload::Proposal{1, payload::ProtocolID::IKE, be64(spi),
                           {{payload::TransformType::ENCR, 20, 256}, {payload::TransformType::PRF, 5, 0},
                            {payload::TransformType::DH, group, 0}}};
}

}  // namespace kestrune::ike::scripted
