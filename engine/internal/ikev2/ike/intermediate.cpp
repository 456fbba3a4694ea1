#include "engine/internal/ikev2/ike/intermediate.h"

#include "base/bytes.h"
#include "base/printf.h"
#include "engine/internal/cryptoutil/mlkem.h"
#include "engine/internal/ikev2/ike/client.h"

namespace kestrune::ike {

using payload::ExchangeType;
using payload::NotifyType;
using payload::PayloadType;

void addIntermediateNotify(payload::Builder& b) {
  b.Add(PayloadType::Notify, false,
        payload::MarshalNotify(payload::ProtocolID{0}, NotifyType::INTERMEDIATE_EXCHANGE_SUPPORTED, {}, {}));
}

bool hasIntermediateSupport(std::span<const payload::RawPayload> payloads) {
  return payload::FindNotify(payloads, NotifyType::INTERMEDIATE_EXCHANGE_SUPPORTED).has_value();
}

void appendADDKE(std::vector<payload::Proposal>& proposals) {
  for (auto& p : proposals) p.Transforms.push_back({payload::TransformType::ADDKE1, kMLKEM768, 0});
}

uint16_t chosenADDKE(std::span<const payload::Proposal> answer) {
  for (const auto& p : answer) {
    if (p.Protocol != payload::ProtocolID::IKE) continue;
    for (const auto& t : p.Transforms) {
      if (t.Type == payload::TransformType::ADDKE1 && t.ID == kMLKEM768) return kMLKEM768;
    }
    return 0;
  }
  return 0;
}

Bytes intAuthBlob(uint64_t spiI, uint64_t spiR, ExchangeType exch, uint8_t flags, uint32_t msgID, PayloadType first,
                  ByteView inner) {
  payload::Header h;
  h.InitiatorSPI = spiI;
  h.ResponderSPI = spiR;
  h.NextPayload = PayloadType::SK;
  h.Version = payload::kVersion;
  h.ExchangeType = exch;
  h.Flags = flags;
  h.MessageID = msgID;
  h.Length = static_cast<uint32_t>(payload::kHeaderLen + payload::kGenericHeaderLen + inner.size());
  Bytes out = h.Marshal();
  out.push_back(static_cast<uint8_t>(first));
  out.push_back(0);
  base::appendBE16(out, static_cast<uint16_t>(payload::kGenericHeaderLen + inner.size()));
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

base::Result<Bytes> chainIntAuth(const cryptoutil::PRF& prf, ByteView key, ByteView previous, ByteView blob) {
  Bytes data(previous.begin(), previous.end());
  data.insert(data.end(), blob.begin(), blob.end());
  return prf.Apply(key, data);
}

Bytes intAuthValue(ByteView intAuthI, ByteView intAuthR, uint32_t authMsgID) {
  if (intAuthI.empty() && intAuthR.empty()) return {};
  Bytes b(intAuthI.begin(), intAuthI.end());
  b.insert(b.end(), intAuthR.begin(), intAuthR.end());
  base::appendBE32(b, authMsgID);
  return b;
}

base::Result<Bytes> reencodeInners(std::span<const payload::RawPayload> payloads) {
  if (payloads.empty()) return base::Fail(base::Error::New("ike: no inner payloads to re-encode"));
  Bytes out;
  for (size_t i = 0; i < payloads.size(); ++i) {
    const payload::RawPayload& p = payloads[i];
    out.push_back(i + 1 < payloads.size() ? static_cast<uint8_t>(payloads[i + 1].Type) : 0);
    out.push_back(p.Critical ? 0x80 : 0);
    base::appendBE16(out, static_cast<uint16_t>(payload::kGenericHeaderLen + p.Body.size()));
    out.insert(out.end(), p.Body.begin(), p.Body.end());
  }
  return out;
}

base::Result<Bytes> DeriveIntermediateSKEYSEED(const cryptoutil::PRF& prf, ByteView oldSKd, ByteView secret,
                                               ByteView ni, ByteView nr) {
  Bytes data(secret.begin(), secret.end());
  data.insert(data.end(), ni.begin(), ni.end());
  data.insert(data.end(), nr.begin(), nr.end());
  return prf.Apply(oldSKd, data);
}

base::Result<SAKeys> rekeyFromAdditionalExchange(const Suite& suite, const SAKeys& old, ByteView secret, ByteView ni,
                                                 ByteView nr, uint64_t spiI, uint64_t spiR) {
  auto seed = DeriveIntermediateSKEYSEED(*suite.PRF, old.SKd, secret, ni, nr);
  if (!seed) return base::Fail(seed.error());
  return expandIKEKeys(*suite.PRF, *seed, ni, spiI, spiR, nr, suite.encKeyLen(), suite.integKeyLen());
}

base::Result<KEMEncapsulation> kemEncapsulate(uint16_t method, ByteView encapsulationKey) {
  if (method != kMLKEM768) {
    return base::Fail(base::Error::New(base::Sprintf("ike: unsupported additional key exchange method %d", method)));
  }
  auto enc = cryptoutil::MLKEM768Encapsulate(encapsulationKey);
  if (!enc) return base::Fail(base::Errorf("ike: ml-kem-768 encapsulation key: {}", base::wrap(enc.error())));
  return KEMEncapsulation{std::move(enc->ciphertext), std::move(enc->sharedSecret)};
}

// 1. key pair  2. KE(36, ek) in one SK message, IntAuth_i over it  3. the answer: checks,
// IntAuth_r over its re-encoded inner payloads  4. decapsulate  5. replace the IKE SA keys.
base::Error Client::sendIntermediateExchange() {
  auto kp = cryptoutil::MLKEM768GenerateKey();
  if (!kp) return base::Errorf("ike: ml-kem-768 keygen: {}", base::wrap(kp.error()));
  payload::Builder b;
  b.Add(PayloadType::KE, false, payload::MarshalKE(addkeGroup, kp->encapsulationKey));
  uint32_t msgID = sendMsgID++;
  // Never fragmented: IntAuth covers the message as one.
  auto req = buildEncryptedMessage(spiI, spiR, ExchangeType::IKE_INTERMEDIATE, payload::kFlagInitiator, msgID, false,
                                   suite, keys, b.FirstType(), b.Bytes());
  if (!req) return base::Errorf("ike: build IKE_INTERMEDIATE: {}", base::wrap(req.error()));
  auto authI = chainIntAuth(*suite.PRF, keys.SKpi, intAuthI,
                            intAuthBlob(spiI, spiR, ExchangeType::IKE_INTERMEDIATE, payload::kFlagInitiator, msgID,
                                        b.FirstType(), b.Bytes()));
  if (!authI) return authI.error();
  intAuthI = std::move(*authI);

  if (base::Error e = writeIKE(*req)) return e;
  Source next = retransmitting(std::span<const Bytes>(&*req, 1));
  Bytes raw;
  payload::Header h;
  for (;;) {
    auto m = next();
    if (!m) return base::Errorf("ike: IKE_INTERMEDIATE read: {}", base::wrap(m.error()));
    auto parsed = payload::ParseHeader(*m);
    if (!parsed) return parsed.error();
    // Datagrams of other IKE SAs and the gateway's own requests are not the answer.
    if (parsed->InitiatorSPI != spiI || parsed->ResponderSPI != spiR || !parsed->IsResponse()) {
      log.Debugf("ikev2 client: dropping a %d-octet datagram while waiting for the IKE_INTERMEDIATE answer", m->size());
      continue;
    }
    raw = std::move(*m);
    h = *parsed;
    break;
  }
  if (h.MessageID != msgID) {
    return base::Error::New(base::Sprintf("ike: IKE_INTERMEDIATE msgID mismatch: got %d, want %d", h.MessageID, msgID));
  }
  if (h.ExchangeType != ExchangeType::IKE_INTERMEDIATE) {
    return base::Error::New(base::Sprintf("ike: IKE_INTERMEDIATE answered with %s", payload::String(h.ExchangeType)));
  }
  auto in = decryptAndParseInners(raw, true, suite, keys);
  if (!in) return base::Errorf("ike: IKE_INTERMEDIATE decrypt: {}", base::wrap(in.error()));
  if (auto n = payload::FindErrorNotify(in->Payloads); n != NotifyType{0}) {
    return base::Error::New(base::Sprintf("ike: IKE_INTERMEDIATE rejected: notify %d", static_cast<int>(n)));
  }
  auto chain = reencodeInners(in->Payloads);
  if (!chain) return chain.error();
  auto authR = chainIntAuth(*suite.PRF, keys.SKpr, intAuthR,
                            intAuthBlob(h.InitiatorSPI, h.ResponderSPI, h.ExchangeType, h.Flags, h.MessageID,
                                        in->Payloads.front().Type, *chain));
  if (!authR) return authR.error();
  intAuthR = std::move(*authR);

  auto keP = in->Find(PayloadType::KE);
  if (!keP) return base::Error::New("ike: IKE_INTERMEDIATE response carried no KE payload");
  auto ke = payload::ParseKE(keP->Body);
  if (!ke) return base::Errorf("ike: IKE_INTERMEDIATE KE parse: {}", base::wrap(ke.error()));
  if (ke->Group != addkeGroup) {
    return base::Error::New(
        base::Sprintf("ike: IKE_INTERMEDIATE used method %d, negotiated %d", ke->Group, addkeGroup));
  }
  auto secret = cryptoutil::MLKEM768Decapsulate(kp->decapsulationKey, ke->Data);
  if (!secret) return base::Errorf("ike: ml-kem-768 decapsulate: {}", base::wrap(secret.error()));
  auto k = rekeyFromAdditionalExchange(suite, keys, *secret, ni, nr, spiI, spiR);
  if (!k) return k.error();
  keys = std::move(*k);
  return {};
}

}  // namespace kestrune::ike
