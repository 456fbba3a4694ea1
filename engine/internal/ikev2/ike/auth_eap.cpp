// IKE_AUTH with EAP-MSCHAPv2 (RFC 7296 section 2.16): the gateway proves itself with its
// certificate or the pre-shared key, this side with a user name and password, and both
// then prove the EAP MSK in a last AUTH exchange.
//
//   authMsgID      IDi, CERTREQ, CP, SA, TSi, ...  ->  IDr, [CERT], AUTH, EAP Request
//   (most gateways: EAP Response/Identity          ->  EAP Request/Challenge)
//   next           EAP Response/Response           ->  EAP Request/Success (or Failure)
//   next           EAP Response/Success ack        ->  EAP Success
//   next           AUTH (MSK)                      ->  AUTH (MSK), CP, SA, TSi, TSr
//
// Notifications and requests for other methods (a Nak) may come before the challenge, so
// the message IDs after the first are counted as the rounds go. The MSK, and the password
// hashes it came from, live only in authEAP's frame and are wiped when it ends.
#include "base/printf.h"
#include "engine/internal/ikev2/eap/eap.h"
#include "engine/internal/ikev2/ike/client.h"

namespace kestrune::ike {

using payload::ExchangeType;
using payload::PayloadType;

base::Result<std::vector<Bytes>> Client::sendEAP(uint32_t msgID, uint8_t code, uint8_t identifier, uint8_t type,
                                                 ByteView data) {
  eap::Packet p{code, identifier, type, Bytes(data.begin(), data.end())};
  payload::Builder b;
  b.Add(PayloadType::EAP, false, p.Marshal());
  auto msgs = seal(ExchangeType::IKE_AUTH, msgID, b.FirstType(), b.Bytes());
  if (!msgs) return msgs;
  if (base::Error e = writeIKEAll(*msgs)) return base::Fail(e);
  return msgs;
}

base::Error Client::verifyServerFirstAuth(const InnerPayloads& in) {
  // A signature AUTH is the gateway's certificate speaking; a MAC, its pre-shared key.
  if (auto authP = in.Find(PayloadType::AUTH)) {
    if (auto a = payload::ParseAuth(authP->Body); a && a->Method != payload::AuthMethod::SHARED_KEY_MIC) {
      return verifyServerCertAuth(in);
    }
  }
  return verifyServerAuth(in, cfg.PSK, false);
}

base::Error Client::authEAP() {
  Bytes idi = idBody(cfg.LocalID);
  AuthInner inner = buildAuthInner(idi, std::nullopt);
  uint32_t msgID = authMsgID;
  auto first = seal(ExchangeType::IKE_AUTH, msgID, inner.first, inner.chain);
  if (!first) return first.error();
  if (base::Error e = writeIKEAll(*first)) return e;
  auto answer = recvInnersFrom(retransmitting(*first), msgID);
  if (!answer) return answer.error();
  if (base::Error e = verifyServerFirstAuth(*answer)) return e;

  // Each round answers one EAP packet of the gateway's; the Peer bounds their number.
  eap::Peer peer(cfg.EAPUsername, cfg.EAPPassword.str());
  for (;;) {
    auto eapP = answer->Find(PayloadType::EAP);
    if (!eapP) {
      if (peer.stage() == eap::Peer::Stage::acknowledged) break;  // taken as EAP-Success
      if (peer.stage() == eap::Peer::Stage::responded) return base::Error::New("no EAP success (bad password?)");
      return base::Error::New("server did not start EAP");
    }
    auto step = peer.OnRequest(eapP->Body);
    if (!step) {
      if (errors::Is(step.error(), eap::ErrRejected)) return base::Errorf("server rejected credentials: {}", base::wrap(ErrAuthFailed));
      // A gateway that wants another method will not take our password: as final as a refusal.
      if (errors::Is(step.error(), eap::ErrNoCommonMethod)) {
        return base::Error::Wrapping(step.error().message(), {step.error(), ErrAuthFailed});
      }
      return step.error();
    }
    if (step->Done) break;
    if (!step->Note.empty()) log.Printf("ikev2 client: %s", step->Note);
    const eap::Packet& r = step->Reply;
    auto sent = sendEAP(++msgID, r.Code, r.Identifier, r.Type, r.Data);
    if (!sent) return sent.error();
    answer = recvInnersFrom(retransmitting(*sent), msgID);
    if (!answer) return answer.error();
  }

  // The authenticator response in the MS-CHAPv2 Success is not checked: the gateway's AUTH
  // over the MSK below proves it knew the password (hash).
  auto octets = AuthOctets(*suite.PRF, saInitReq, nr, keys.SKpi, idi, intAuthBlock());
  if (!octets) return octets.error();
  auto mac = PSKAuth(*suite.PRF, peer.MSK(), *octets);
  if (!mac) return mac.error();
  payload::Builder b;
  b.Add(PayloadType::AUTH, false, payload::MarshalAuth(payload::AuthMethod::SHARED_KEY_MIC, *mac));
  auto last = seal(ExchangeType::IKE_AUTH, ++msgID, b.FirstType(), b.Bytes());
  if (!last) return last.error();
  if (base::Error e = writeIKEAll(*last)) return e;
  answer = recvInnersFrom(retransmitting(*last), msgID);
  if (!answer) return answer.error();
  sendMsgID = msgID + 1;
  log.Printf("ikev2 client: EAP-MSCHAPv2 succeeded");
  return finishAuth(*answer, inner.inboundSPI, peer.MSK(), true);
}

}  // namespace kestrune::ike
