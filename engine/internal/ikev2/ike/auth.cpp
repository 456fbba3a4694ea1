// IKE_AUTH with a pre-shared key: the request's inner payloads, receiving the encrypted
// answer (fragments included), checking the gateway's identity and AUTH, and turning the
// answer into the first Child SA.
#include "base/bytes.h"
#include "base/printf.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/aggfrag/aggfrag.h"
#include "engine/internal/ikev2/ike/client.h"

namespace kestrune::ike {

using payload::ExchangeType;
using payload::NotifyType;
using payload::PayloadType;

namespace {

base::IPAddr addr4(const Bytes& v) { return base::IPAddr::V4(v[0], v[1], v[2], v[3]); }
base::IPAddr addr16(const Bytes& v) {
  std::array<uint8_t, 16> b;
  std::copy(v.begin(), v.begin() + 16, b.begin());
  return base::IPAddr::From16(b);
}

}  // namespace

Bytes Client::intAuthBlock() const {
  if (intAuthI.empty() && intAuthR.empty()) return {};
  Bytes b = intAuthI;
  b.insert(b.end(), intAuthR.begin(), intAuthR.end());
  base::appendBE32(b, authMsgID);
  return b;
}

Client::AuthInner Client::endAuthInner(payload::Builder& b) {
  const payload::CFGAttr request[] = {
      {payload::CFGAttrType::INTERNAL_IP4_ADDRESS, {}}, {payload::CFGAttrType::INTERNAL_IP4_NETMASK, {}},
      {payload::CFGAttrType::INTERNAL_IP4_DNS, {}},     {payload::CFGAttrType::INTERNAL_IP6_ADDRESS, {}},
      {payload::CFGAttrType::INTERNAL_IP6_DNS, {}},
  };
  b.Add(PayloadType::CP, false, payload::MarshalCP(payload::CFGType::CFG_REQUEST, request));
  uint32_t spi = newChildSPI();
  Bytes spiBytes;
  base::appendBE32(spiBytes, spi);
  b.Add(PayloadType::SA, false, payload::MarshalSA(wideESPProposals(spiBytes)));
  auto ts = payload::MarshalTS(dualStackTS());
  b.Add(PayloadType::TSi, false, ts);
  b.Add(PayloadType::TSr, false, ts);
  // Over TCP the connection is the address binding: a move needs a new connection.
  if (!cfg.TCP) {
    b.Add(PayloadType::Notify, false,
          payload::MarshalNotify(payload::ProtocolID{0}, NotifyType::MOBIKE_SUPPORTED, {}, {}));
  }
  if (cfg.IPTFS) {
    b.Add(PayloadType::Notify, false,
          payload::MarshalNotify(payload::ProtocolID{0}, NotifyType::USE_AGGFRAG, {}, aggfrag::Flags{}.NotifyData()));
  }
  // The gateway drops what it still holds for this identity (an earlier connection's
  // pool address and SAs).
  b.Add(PayloadType::Notify, false, payload::MarshalNotify(payload::ProtocolID{0}, kInitialContact, {}, {}));
  return AuthInner{b.Bytes(), b.FirstType(), spi};
}

Client::AuthInner Client::buildAuthInner(ByteView idiBody, std::optional<payload::AuthPayload> auth) {
  payload::Builder b;
  b.Add(PayloadType::IDi, false, idiBody);
  // Before EAP the gateway may prove itself with a certificate: ask for it.
  if (!cfg.EAPUsername.empty()) {
    b.Add(PayloadType::CERTREQ, false, payload::MarshalCertReq(payload::CertEncoding::X509_CERT_SIGNATURE, {}));
  }
  if (auth) b.Add(PayloadType::AUTH, false, payload::MarshalAuth(auth->Method, auth->Data));
  return endAuthInner(b);
}

base::Result<std::vector<Bytes>> Client::seal(ExchangeType exch, uint32_t msgID, PayloadType first, ByteView inner) {
  return sealMaybeFragment(spiI, spiR, exch, payload::kFlagInitiator, msgID, false, suite, keys, first, inner, frag);
}

base::Error Client::authPSK() {
  Bytes idi = idBody(cfg.LocalID);
  auto octets = AuthOctets(*suite.PRF, saInitReq, nr, keys.SKpi, idi, intAuthBlock());
  if (!octets) return octets.error();
  auto mac = PSKAuth(*suite.PRF, cfg.PSK, *octets);
  if (!mac) return mac.error();
  AuthInner inner = buildAuthInner(idi, payload::AuthPayload{payload::AuthMethod::SHARED_KEY_MIC, *mac});
  auto msgs = seal(ExchangeType::IKE_AUTH, authMsgID, inner.first, inner.chain);
  if (!msgs) return msgs.error();
  if (base::Error e = writeIKEAll(*msgs)) return e;
  auto answer = recvInnersFrom(retransmitting(*msgs), authMsgID);
  if (!answer) return answer.error();
  sendMsgID = authMsgID + 1;
  return finishAuth(*answer, inner.inboundSPI, cfg.PSK, false);
}

base::Result<InnerPayloads> Client::recvInnersFrom(const Source& next, uint32_t msgID) {
  // An error notify outside SK is unauthenticated: anyone on the path can send one, so it
  // is only remembered, to explain the failure if no real answer follows.
  NotifyType unprotected{0};
  for (;;) {
    auto raw = next();
    if (!raw) {
      if (unprotected == NotifyType{0}) return base::Fail(raw.error());
      return base::Fail(
          base::Errorf("{} (an unauthenticated {} notify arrived and was ignored)", base::wrap(raw.error()), unprotected));
    }
    // Datagrams that are not messages of this IKE SA, or that do not decrypt under its
    // keys, are dropped: a forged packet must not end the exchange.
    auto msg = payload::ParseMessage(*raw);
    if (!msg || msg->Header.InitiatorSPI != spiI || msg->Header.ResponderSPI != spiR) {
      log.Debugf("ikev2 client: dropping a %d-octet datagram that is no message of this IKE SA", raw->size());
      continue;
    }
    // Only the answer to our request: a request of the gateway or a late answer to an
    // earlier one is not it.
    if (!msg->Header.IsResponse() || msg->Header.MessageID != msgID) {
      log.Debugf("ikev2 client: dropping message %d (%s) while waiting for the answer to %d", msg->Header.MessageID,
                 msg->Header.IsResponse() ? "response" : "request", msgID);
      continue;
    }
    if (auto n = payload::FindErrorNotify(msg->Payloads); n != NotifyType{0} && !msg->Find(PayloadType::SK) &&
                                                          !msg->Find(PayloadType::SKF)) {
      log.Printf("ikev2 client: ignoring an unauthenticated %s notify", payload::String(n));
      unprotected = n;
      continue;
    }
    PayloadType first{};
    Bytes chain;
    if (auto skf = msg->Find(PayloadType::SKF)) {
      if (!frag) return base::Fail(base::Error::New("server sent an SKF fragment without negotiating fragmentation"));
      auto part = decryptSKF(*raw, skf->Body, true, suite, keys);
      if (!part) {
        log.Debugf("ikev2 client: dropping a fragment that does not decrypt: %v", part.error());
        continue;
      }
      auto done = fragReasm.add(msg->Header.MessageID, part->Number, part->Total, part->NextPayload, part->Share);
      if (!done) return base::Fail(done.error());
      if (!done->Complete) continue;
      first = done->First;
      chain = std::move(done->Chain);
    } else if (auto sk = msg->Find(PayloadType::SK)) {
      auto opened = decryptSK(*raw, sk->Body, true, suite, keys);
      if (!opened) {
        log.Debugf("ikev2 client: dropping a message that does not decrypt: %v", opened.error());
        continue;
      }
      first = opened->First;
      chain = std::move(opened->Chain);
    } else {
      return base::Fail(base::Error::New("response has no SK payload"));
    }
    auto inner = innerPayloadsOf(first, std::move(chain));
    if (!inner) return base::Fail(inner.error());
    // The answer decrypted, so it is the gateway's own; RFC 7296 section 2.5 makes an
    // unknown payload marked critical, outside or inside SK, fatal to the message.
    if (base::Error e = payload::CheckCritical(msg->Payloads)) return base::Fail(e);
    if (base::Error e = payload::CheckCritical(inner->Payloads)) return base::Fail(e);
    if (auto n = payload::FindErrorNotify(inner->Payloads); n != NotifyType{0}) {
      if (n == NotifyType::AUTHENTICATION_FAILED) {
        return base::Fail(base::Errorf("{}: server reported {}", base::wrap(ErrAuthFailed), n));
      }
      return base::Fail(base::Error::New(base::Sprintf("server reported %s", payload::String(n))));
    }
    return std::move(*inner);
  }
}

base::Error Client::verifyServerAuth(const InnerPayloads& in, ByteView secret, bool msk) {
  auto authP = in.Find(PayloadType::AUTH);
  if (!authP) return base::Error::New("response missing AUTH");
  auto auth = payload::ParseAuth(authP->Body);
  if (!auth) return auth.error();
  auto idr = in.Find(PayloadType::IDr);
  if (idr) {
    Identity got;
    if (idr->Body.size() >= 4) got = Identity{idr->Body[0], Bytes(idr->Body.begin() + 4, idr->Body.end())};
    if (cfg.RemoteID && !(got == *cfg.RemoteID)) return base::Error::New("server identity mismatch");
    serverIDBody = idBody(got);
  } else if (serverIDBody.empty()) {
    return base::Error::New("response missing IDr");
  }
  auto octets = AuthOctets(*suite.PRF, saInitResp, ni, keys.SKpr, serverIDBody, intAuthBlock());
  if (!octets) return octets.error();
  if (!msk) {
    if (secret.empty()) {
      return base::Errorf("{}: {}", base::wrap(ErrAuthFailed),
                          errors::New("ike: PSK authentication offered but no PSK is configured"));
    }
    auto want = PSKAuth(*suite.PRF, secret, *octets);
    if (!want) return want.error();
    if (!cryptoutil::SecretEqual(*want, auth->Data)) {
      return base::Errorf("{}: {}", base::wrap(ErrAuthFailed),
                          errors::New("ike: server AUTH does not match the pre-shared key"));
    }
    return {};
  }
  auto want = PSKAuth(*suite.PRF, secret, *octets);
  if (!want) return want.error();
  if (!cryptoutil::SecretEqual(*want, auth->Data)) {
    return base::Errorf("server AUTH (MSK) verification failed: {}", base::wrap(ErrAuthFailed));
  }
  return {};
}

void Client::negotiateAggFrag(const InnerPayloads& in, ClientResult& r) {
  auto n = payload::FindNotify(in.Payloads, NotifyType::USE_AGGFRAG);
  if (n) {
    auto flags = aggfrag::ParseFlags(n->Data);
    if (!flags) {
      log.Printf("ike: %v; not enabling AGGFRAG", flags.error());
    } else if (flags->Unsupported()) {
      log.Printf("ike: peer requires AGGFRAG flags 0x%02x this does not implement; not enabling AGGFRAG", flags->Value);
    } else {
      r.AggFrag = true;
      r.AggFragFlags = flags->Value;
      r.IPTFSRate = cfg.IPTFSRate;
    }
  }
  if (r.AggFrag) {
    log.Printf("ike: AGGFRAG (RFC 9347) negotiated; ESP next header %d, peer flags 0x%02x", esp::kNextAggfrag,
               r.AggFragFlags);
  } else {
    log.Printf("ike: peer did not offer USE_AGGFRAG; falling back to plain ESP");
  }
}

base::Error Client::finishAuth(const InnerPayloads& in, uint32_t inboundSPI, ByteView secret, bool msk) {
  if (base::Error e = verifyServerAuth(in, secret, msk)) return e;
  return applyAuthResult(in, inboundSPI);
}

base::Error Client::applyAuthResult(const InnerPayloads& in, uint32_t inboundSPI) {
  const InnerPayloads& m = in;
  mobike = !cfg.TCP && payload::FindNotify(in.Payloads, NotifyType::MOBIKE_SUPPORTED).has_value();
  ClientResult r;
  r.InboundSPI = inboundSPI;
  if (auto cpP = m.Find(PayloadType::CP)) {
    if (auto cp = payload::ParseCP(cpP->Body)) {
      if (auto v = cp->AttrValue(payload::CFGAttrType::INTERNAL_IP4_ADDRESS); v && v->size() == 4) r.AssignedIP = addr4(*v);
      if (auto v = cp->AttrValue(payload::CFGAttrType::INTERNAL_IP4_NETMASK); v && v->size() == 4) r.Netmask = addr4(*v);
      if (auto v = cp->AttrValue(payload::CFGAttrType::INTERNAL_IP6_ADDRESS); v && v->size() == 17) {
        r.AssignedIP6 = addr16(*v);
        r.Prefix6 = (*v)[16];
      }
      for (const auto& a : cp->Attrs) {
        if (a.Type == payload::CFGAttrType::INTERNAL_IP4_DNS && a.Value.size() == 4) r.DNS.push_back(addr4(a.Value));
        if (a.Type == payload::CFGAttrType::INTERNAL_IP6_DNS && a.Value.size() == 16) r.DNS.push_back(addr16(a.Value));
      }
    }
  }
  if (!r.AssignedIP.valid() && !r.AssignedIP6.valid()) return base::Error::New("server did not assign an internal address");
  if (auto tsP = m.Find(PayloadType::TSr)) {
    if (auto ts = payload::ParseTS(tsP->Body)) r.RemoteTS = std::move(ts->Selectors);
  }
  auto saP = m.Find(PayloadType::SA);
  if (!saP) return base::Error::New("no Child SA in response");
  std::vector<payload::Proposal> props;
  if (auto parsed = payload::ParseSA(saP->Body)) props = std::move(*parsed);
  if (!props.empty()) {
    std::string ts;
    for (const auto& t : props.front().Transforms) ts += (ts.empty() ? "" : ", ") + transformText(t);
    log.Printf("ikev2 client: responder selected Child SA transforms: %s", ts);
  }
  // endAuthInner offered wideESPProposals under the inbound SPI.
  Bytes offeredSPI;
  base::appendBE32(offeredSPI, inboundSPI);
  if (base::Error e = checkChosenProposal(wideESPProposals(offeredSPI), props)) {
    return base::Errorf("cannot resolve ESP suite: {}", base::wrap(e));
  }
  auto sel = SelectESPSuite(props);
  if (!sel) return base::Errorf("cannot resolve ESP suite: {}", base::wrap(sel.error()));
  r.Suite = sel->suite;
  if (!props.empty() && props.front().SPI.size() == 4) {
    const Bytes& s = props.front().SPI;
    r.OutboundSPI = static_cast<uint32_t>(s[0]) << 24 | static_cast<uint32_t>(s[1]) << 16 | static_cast<uint32_t>(s[2]) << 8 | s[3];
  }
  // Without the gateway's SPI no ESP packet could reach it.
  if (r.OutboundSPI == 0) return base::Error::New("ike: IKE_AUTH response carried no Child SA SPI");
  if (cfg.IPTFS) negotiateAggFrag(in, r);
  size_t enc = r.Suite.encKeyLen(), integ = r.Suite.integKeyLen();
  auto km = DeriveChildKeys(*suite.PRF, keys.SKd, {}, 2 * (enc + integ), ni, nr);
  if (!km) return km.error();
  ChildKeys ck = splitChildKeys(*km, enc, integ);
  r.EncKeyOut = std::move(ck.outEnc);
  r.IntegKeyOut = std::move(ck.outInteg);
  r.EncKeyIn = std::move(ck.inEnc);
  r.IntegKeyIn = std::move(ck.inInteg);
  if (base::UDPSocket* s = DataConn(); s && s->RemoteAddr()) r.ServerAddr = *s->RemoteAddr();
  if (TCPStream* t = DataStream()) r.ServerAddr = t->RemoteAddr();
  r.UDPEncap = !cfg.TCP;
  result = std::move(r);
  return {};
}

}  // namespace kestrune::ike
