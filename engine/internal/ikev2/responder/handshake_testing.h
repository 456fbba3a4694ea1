// A minimal initiator for driving a handshake directly (tests and the fuzz target): it
// builds IKE_SA_INIT requests, reads the answer into keys, and seals IKE_AUTH requests.
#pragma once

#include <memory>
#include <optional>

#include "base/bytes.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/ikev2/ike/intermediate.h"
#include "engine/internal/ikev2/ike/sk.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::responder::testing {

using ike::Bytes;
using ike::ByteView;

struct initiator {
  uint64_t spiI = 0x0102030405060708;
  uint64_t spiR = 0;
  uint16_t group = 31;
  Bytes ni = Bytes(32, 0x5a);
  Bytes cookie;
  bool offerFrag = true;
  bool offerPQ = false;  // ADDKE1 ML-KEM-768 in every proposal and INTERMEDIATE_EXCHANGE_SUPPORTED
  std::unique_ptr<cryptoutil::DHGroup> dh;
  Bytes req, resp;
  ike::Suite suite;
  ike::SAKeys keys;
  bool frag = false;

  static Bytes notify(payload::NotifyType t, ByteView data = {}) {
    return payload::MarshalNotify(payload::ProtocolID{0}, t, {}, data);
  }

  static Bytes message(uint64_t spiI, uint64_t spiR, payload::ExchangeType exch, uint8_t flags, uint32_t id,
                       const payload::Builder& b) {
    payload::Header h;
    h.InitiatorSPI = spiI;
    h.ResponderSPI = spiR;
    h.NextPayload = b.FirstType();
    h.ExchangeType = exch;
    h.Flags = flags;
    h.MessageID = id;
    h.Length = static_cast<uint32_t>(payload::kHeaderLen + b.Bytes().size());
    Bytes out = h.Marshal();
    out.insert(out.end(), b.Bytes().begin(), b.Bytes().end());
    return out;
  }

  // The payloads of a first request, for tests that change some of them.
  payload::Builder saInitPayloads() {
    dh = std::move(*transform::DH(group));
    Bytes pub = *dh->Generate();
    payload::Builder b;
    if (!cookie.empty()) b.Add(payload::PayloadType::Notify, false, notify(payload::NotifyType::COOKIE, cookie));
    auto proposals = ike::wideIKEProposals();
    if (offerPQ) ike::appendADDKE(proposals);
    b.Add(payload::PayloadType::SA, false, payload::MarshalSA(proposals));
    b.Add(payload::PayloadType::KE, false, payload::MarshalKE(group, pub));
    b.Add(payload::PayloadType::Nonce, false, payload::MarshalNonce(ni));
    if (offerFrag) ike::addFragSupported(b);
    if (offerPQ) ike::addIntermediateNotify(b);
    return b;
  }

  Bytes saInit() {
    req = message(spiI, 0, payload::ExchangeType::IKE_SA_INIT, payload::kFlagInitiator, 0, saInitPayloads());
    return req;
  }

  // Reads the responder's answer to saInit() into keys.
  base::Error readSAInit(ByteView answer) {
    auto m = payload::ParseMessage(answer);
    if (!m) return m.error();
    auto sa = m->Find(payload::PayloadType::SA);
    auto ke = m->Find(payload::PayloadType::KE);
    auto nonce = m->Find(payload::PayloadType::Nonce);
    if (!sa || !ke || !nonce) return base::Error::New("answer without SA, KE or Nonce");
    auto props = payload::ParseSA(sa->Body);
    if (!props) return props.error();
    auto sel = ike::SelectIKESuite(*props);
    if (!sel) return sel.error();
    auto k = payload::ParseKE(ke->Body);
    if (!k) return k.error();
    auto shared = dh->ComputeSecret(k->Data);
    if (!shared) return shared.error();
    suite = sel->suite;
    spiR = m->Header.ResponderSPI;
    frag = ike::findFragSupported(m->Payloads);
    resp.assign(answer.begin(), answer.end());
    auto keysOr = ike::DeriveIKEKeys(*suite.PRF, *shared, ni, spiI, spiR, payload::ParseNonce(nonce->Body),
                                     suite.encKeyLen(), suite.integKeyLen());
    if (!keysOr) return keysOr.error();
    keys = keysOr->keys;
    return {};
  }

  // The inner chain of an IKE_AUTH request as our initiator sends it.
  payload::Builder authPayloads(const ike::Identity& id, ByteView psk, ByteView nr,
                                std::vector<payload::TrafficSelector> tsr = ike::dualStackTS()) const {
    Bytes idi = ike::idBody(id);
    Bytes mac = *ike::PSKAuth(*suite.PRF, psk, *ike::AuthOctets(*suite.PRF, req, nr, keys.SKpi, idi, {}));
    payload::Builder b;
    b.Add(payload::PayloadType::IDi, false, idi);
    b.Add(payload::PayloadType::AUTH, false, payload::MarshalAuth(payload::AuthMethod::SHARED_KEY_MIC, mac));
    const payload::CFGAttr ask[] = {{payload::CFGAttrType::INTERNAL_IP4_ADDRESS, {}},
                                    {payload::CFGAttrType::INTERNAL_IP6_ADDRESS, {}}};
    b.Add(payload::PayloadType::CP, false, payload::MarshalCP(payload::CFGType::CFG_REQUEST, ask));
    b.Add(payload::PayloadType::SA, false, payload::MarshalSA(ike::wideESPProposals(Bytes{0, 0, 1, 0})));
    b.Add(payload::PayloadType::TSi, false, payload::MarshalTS(ike::dualStackTS()));
    b.Add(payload::PayloadType::TSr, false, payload::MarshalTS(tsr));
    return b;
  }

  // The responder's nonce from its IKE_SA_INIT answer.
  Bytes nr() const {
    auto m = payload::ParseMessage(resp);
    if (!m) return {};
    auto n = m->Find(payload::PayloadType::Nonce);
    return n ? payload::ParseNonce(n->Body) : Bytes{};
  }

  base::Result<std::vector<Bytes>> seal(payload::PayloadType first, ByteView inner, bool fragments) const {
    return ike::sealMaybeFragment(spiI, spiR, payload::ExchangeType::IKE_AUTH, payload::kFlagInitiator, 1, false, suite,
                                  keys, first, inner, fragments);
  }

  // An IKE_INTERMEDIATE request, message 1, under the IKE_SA_INIT keys.
  base::Result<Bytes> sealIntermediate(payload::PayloadType first, ByteView inner) const {
    return ike::buildEncryptedMessage(spiI, spiR, payload::ExchangeType::IKE_INTERMEDIATE, payload::kFlagInitiator, 1,
                                      false, suite, keys, first, inner);
  }

  // Opens the responder's IKE_AUTH answer (a single SK message).
  base::Result<ike::InnerPayloads> open(ByteView answer) const {
    return ike::decryptAndParseInners(answer, true, suite, keys);
  }
};

}  // namespace kestrune::responder::testing
