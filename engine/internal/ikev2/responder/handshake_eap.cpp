// IKE_AUTH with EAP-MSCHAPv2 on the responder's side (RFC 7296 section 2.16):
//
//   1  IDi, SA, CP, TSi, TSr (no AUTH)  ──►  IDr, [CERT], AUTH (certificate or PSK), EAP Request/Identity
//   2  EAP Response/Identity            ──►  EAP Request/Challenge
//   3  EAP Response/Response            ──►  EAP Request/Success or Request/Failure
//   4  EAP Response (ack)               ──►  EAP-Success (or EAP-Failure: the handshake fails)
//   5  AUTH (MSK)                       ──►  AUTH (MSK), CP, SA, TSi, TSr from request 1
//
// The Child SA, lease and selectors come from the first request, only once the peer has
// proved the MSK; the lease and the session belong to the user it proved, whatever IDi
// it sent, so that one user cannot take another's by naming its IDi.
#include "base/printf.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/responder/handshake.h"

namespace kestrune::responder {

using payload::NotifyType;
using payload::PayloadType;

namespace {

constexpr const char* kAuthenticatorName = "kestrune";

}  // namespace

AuthAnswer handshake::eapBegin(const ike::InnerPayloads& in, const ike::Identity& who, const std::string& whoText) {
  const Config& cfg = *d.Cfg;
  // The gateway proves itself first: with its certificate, else the identity's key.
  std::optional<base::Secret> psk;
  bool cert = cfg.Cert.has_value();
  if (!cert && cfg.PSKFor) psk = cfg.PSKFor(who);
  if (!cert && (!psk || psk->empty())) {
    return fail(NotifyType::AUTHENTICATION_FAILED,
                base::Errorf("{}: unknown identity {}", base::wrap(ike::ErrAuthFailed), whoText));
  }
  Bytes idr = ike::idBody(cfg.LocalID);
  auto mac = ownAuth(psk ? psk->view() : ByteView{}, cert);
  if (!mac) return fail(NotifyType::AUTHENTICATION_FAILED, mac.error());
  auto idi = in.Find(PayloadType::IDi);
  eapState.emplace(eapRound{eap::Authenticator(cfg.EAPHashFor, kAuthenticatorName), in,
                            Bytes(idi->Body.begin(), idi->Body.end()), who, whoText});

  payload::Builder b;
  b.Add(PayloadType::IDr, false, idr);
  if (cert) addOwnCerts(b);
  b.Add(PayloadType::AUTH, false, payload::MarshalAuth(mac->Method, mac->Data));
  b.Add(PayloadType::EAP, false, eapState->mschap.Start());
  auto msgs = seal(b.FirstType(), b.Bytes());
  if (!msgs) return fail(NotifyType::INVALID_SYNTAX, msgs.error());
  lastAnswer = *msgs;
  authID++;
  d.Log.Debugf("responder: %s asked for EAP; EAP identity requested", whoText);
  AuthAnswer a;
  a.Msgs = std::move(*msgs);
  return a;
}

AuthAnswer handshake::eapNext(const ike::InnerPayloads& in, base::AddrPort local, base::AddrPort remote) {
  eapRound& r = *eapState;
  if (r.succeeded) {
    std::optional<payload::AuthPayload> auth;
    if (auto authP = in.Find(PayloadType::AUTH)) {
      if (auto parsed = payload::ParseAuth(authP->Body)) auth = std::move(*parsed);
    }
    auto octets =
        ike::AuthOctets(*suite.PRF, initReq, nr, keys.SKpi, r.idi, ike::intAuthValue(intAuthI, intAuthR, authMsgID));
    if (!octets) return fail(NotifyType::AUTHENTICATION_FAILED, octets.error());
    auto want = ike::PSKAuth(*suite.PRF, r.mschap.MSK(), *octets);
    if (!want) return fail(NotifyType::AUTHENTICATION_FAILED, want.error());
    if (!auth || !cryptoutil::SecretEqual(*want, auth->Data)) {
      return fail(NotifyType::AUTHENTICATION_FAILED,
                  base::Errorf("{}: the AUTH of {} does not match the EAP MSK", base::wrap(ike::ErrAuthFailed), r.whoText));
    }
    const std::string& user = r.mschap.User();
    d.Log.Printf("responder: %s passed EAP-MSCHAPv2 as user %s", r.whoText, base::Quote(user));
    ike::Identity proved{kEAPUserIDType, Bytes(user.begin(), user.end())};
    return complete(r.first, proved, r.whoText + " (EAP user " + base::Quote(user) + ")", r.mschap.MSK(), false, local,
                    remote);
  }

  auto eapP = in.Find(PayloadType::EAP);
  if (!eapP) {
    return fail(NotifyType::AUTHENTICATION_FAILED,
                base::Errorf("{}: {} sent no EAP payload", base::wrap(ike::ErrAuthFailed), r.whoText));
  }
  eap::Authenticator::Step step = r.mschap.OnPacket(eapP->Body);
  if (step.Reply.empty()) {
    return fail(NotifyType::AUTHENTICATION_FAILED,
                base::Errorf("{}: {} sent an EAP packet out of turn", base::wrap(ike::ErrAuthFailed), r.whoText));
  }
  payload::Builder b;
  b.Add(PayloadType::EAP, false, step.Reply);
  auto msgs = seal(b.FirstType(), b.Bytes());
  if (!msgs) return fail(NotifyType::INVALID_SYNTAX, msgs.error());
  lastAnswer = *msgs;
  authID++;
  AuthAnswer a;
  a.Msgs = std::move(*msgs);
  if (step.Done && step.Err) {
    // The EAP-Failure is the answer; the IKE SA ends with it.
    st = state::failed;
    closeAdmission();
    a.Err = base::Errorf("{}: {}: {}", base::wrap(ike::ErrAuthFailed), r.whoText, base::wrap(step.Err));
    d.Log.Printf("responder: IKE_AUTH from %s refused with EAP-Failure: %v", peer.String(), a.Err);
    return a;
  }
  r.succeeded = step.Done;
  return a;
}

}  // namespace kestrune::responder
