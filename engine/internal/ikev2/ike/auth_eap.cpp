// IKE_AUTH with EAP-MSCHAPv2 (RFC 7296 section 2.16): the gateway proves itself with its
// certificate or the pre-shared key, this side with a user name and password, and both
// then prove the EAP MSK in a last AUTH exchange.
//
//   authMsgID      IDi, CERTREQ, CP, SA, TSi, ...  ->  IDr, [CERT], AUTH, EAP Request/Challenge
//   authMsgID + 1  EAP Response/Response           ->  EAP Request/Success (or Failure)
//   authMsgID + 2  EAP Response/Success ack        ->  EAP Success
//   authMsgID + 3  AUTH (MSK)                      ->  AUTH (MSK), CP, SA, TSi, TSr
//
// The password and everything derived from it live only in authEAP's frame.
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
  auto first = seal(ExchangeType::IKE_AUTH, authMsgID, inner.first, inner.chain);
  if (!first) return first.error();
  if (base::Error e = writeIKEAll(*first)) return e;
  auto answer = recvInnersFrom(retransmitting(*first), authMsgID);
  if (!answer) return answer.error();
  if (base::Error e = verifyServerFirstAuth(*answer)) return e;

  auto eapP = answer->Find(PayloadType::EAP);
  if (!eapP) return base::Error::New("server did not start EAP");
  auto req = eap::Parse(eapP->Body);
  if (!req) return req.error();
  auto challenge = eap::ParseChallenge(req->Data);
  if (!challenge) return base::Error::New("EAP request was not an MSCHAPv2 challenge");
  log.Printf("ikev2 client: EAP-MSCHAPv2 challenge from %q; answering as %q",
             std::string(challenge->Name.begin(), challenge->Name.end()), cfg.EAPUsername);
  auto resp = eap::BuildResponse(*challenge, cfg.EAPUsername, cfg.EAPPassword);
  if (!resp) return resp.error();

  auto sent = sendEAP(authMsgID + 1, eap::kResponse, req->Identifier, eap::kTypeMSCHAPv2, resp->Data);
  if (!sent) return sent.error();
  answer = recvInnersFrom(retransmitting(*sent), authMsgID + 1);
  if (!answer) return answer.error();
  eapP = answer->Find(PayloadType::EAP);
  if (!eapP) return base::Error::New("no EAP success (bad password?)");
  auto outcome = eap::Parse(eapP->Body);
  if (outcome && outcome->Code == eap::kRequest && !outcome->Data.empty() && outcome->Data[0] == eap::kOpFailure) {
    return base::Errorf("server rejected credentials: {}", base::wrap(ErrAuthFailed));
  }
  // The authenticator response in the Success is not checked: the gateway's AUTH over
  // the MSK below proves it knew the password (hash).
  uint8_t id = outcome ? outcome->Identifier : eapP->Body.size() > 1 ? eapP->Body[1] : 0;
  sent = sendEAP(authMsgID + 2, eap::kResponse, id, eap::kTypeMSCHAPv2, eap::SuccessResponseData());
  if (!sent) return sent.error();
  answer = recvInnersFrom(retransmitting(*sent), authMsgID + 2);
  if (!answer) return answer.error();
  if (auto done = answer->Find(PayloadType::EAP)) {
    auto p = eap::Parse(done->Body);
    if (!p) return p.error();
    if (p->Code != eap::kSuccess) return base::Error::New(base::Sprintf("expected EAP-Success, got code %d", p->Code));
  }

  auto octets = AuthOctets(*suite.PRF, saInitReq, nr, keys.SKpi, idi, intAuthBlock());
  if (!octets) return octets.error();
  auto mac = PSKAuth(*suite.PRF, resp->MSK, *octets);
  if (!mac) return mac.error();
  payload::Builder b;
  b.Add(PayloadType::AUTH, false, payload::MarshalAuth(payload::AuthMethod::SHARED_KEY_MIC, *mac));
  auto last = seal(ExchangeType::IKE_AUTH, authMsgID + 3, b.FirstType(), b.Bytes());
  if (!last) return last.error();
  if (base::Error e = writeIKEAll(*last)) return e;
  answer = recvInnersFrom(retransmitting(*last), authMsgID + 3);
  if (!answer) return answer.error();
  sendMsgID = authMsgID + 4;
  log.Printf("ikev2 client: EAP-MSCHAPv2 succeeded");
  return finishAuth(*answer, inner.inboundSPI, resp->MSK, true);
}

}  // namespace kestrune::ike
