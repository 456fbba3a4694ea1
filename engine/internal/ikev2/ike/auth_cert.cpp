// IKE_AUTH with a certificate: this side signs the AUTH octets with its certificate's key
// (RFC 7427 when the gateway announced hash algorithms, else the classic RSA method) and
// the gateway must answer with a certificate that chains to the trusted roots, names it,
// permits server use and whose key verifies its AUTH.
#include "base/bytes.h"
#include "base/printf.h"
#include "engine/internal/ikev2/ike/client.h"

namespace kestrune::ike {

using payload::PayloadType;

namespace {

base::Error authFailed(const base::Error& reason) {
  return base::Errorf("{}: {}", base::wrap(ErrAuthFailed), reason);
}

}  // namespace

Client::AuthInner Client::buildCertAuthInner(ByteView idiBody, const payload::AuthPayload& auth) {
  payload::Builder b;
  b.Add(PayloadType::IDi, false, idiBody);
  for (const Bytes& der : certCred->chain) {
    b.Add(PayloadType::CERT, false, payload::MarshalCert(payload::CertEncoding::X509_CERT_SIGNATURE, der));
  }
  // No CA hashes: any certificate of the gateway's will do, the roots decide.
  b.Add(PayloadType::CERTREQ, false, payload::MarshalCertReq(payload::CertEncoding::X509_CERT_SIGNATURE, {}));
  b.Add(PayloadType::AUTH, false, payload::MarshalAuth(auth.Method, auth.Data));
  return endAuthInner(b);
}

base::Error Client::authCert() {
  Bytes idi = idBody(cfg.LocalID);
  auto octets = AuthOctets(*suite.PRF, saInitReq, nr, keys.SKpi, idi, intAuthBlock());
  if (!octets) return octets.error();
  auto auth = signAuth(*certCred, *octets, peerSigHashes);
  if (!auth) return auth.error();
  AuthInner inner = buildCertAuthInner(idi, *auth);
  auto msgs = seal(payload::ExchangeType::IKE_AUTH, authMsgID, inner.first, inner.chain);
  if (!msgs) return msgs.error();
  if (base::Error e = writeIKEAll(*msgs)) return e;
  auto answer = recvInnersFrom(retransmitting(*msgs), authMsgID);
  if (!answer) return answer.error();
  sendMsgID = authMsgID + 1;
  if (base::Error e = verifyServerCertAuth(*answer)) return e;
  return applyAuthResult(*answer, inner.inboundSPI);
}

base::Error Client::verifyServerCertAuth(const InnerPayloads& in) {
  auto idrP = in.Find(PayloadType::IDr);
  auto authP = in.Find(PayloadType::AUTH);
  if (!idrP || !authP) return base::Error::New("ike: cert response missing IDr/AUTH");
  auto idr = payload::ParseID(idrP->Body);
  if (!idr) return idr.error();
  Identity got{static_cast<uint8_t>(idr->Type), idr->Data};
  if (cfg.RemoteID && !(got == *cfg.RemoteID)) return base::Error::New("ike: server identity mismatch");

  auto chain = parseCertChain(in.Payloads);
  if (!chain) return chain.error();
  if (chain->ignored > 0) {
    log.Printf("ikev2 client: gateway sent %d more certificate payloads than the %d taken; ignored them",
               chain->ignored, kMaxCertPayloads);
  }
  auto roots = rootsOr(caRoots);
  if (!roots) return roots.error();
  auto leaf = verifyPeerCertChain(chain->leaf, chain->others, **roots);
  if (!leaf) {
    // A leaf that does not even parse is a broken message, not a refused gateway.
    if (leaf.error().message().starts_with("ike: parse peer certificate")) return leaf.error();
    return authFailed(leaf.error());
  }

  Identity want = expectedServerID();
  auto checkable = [](uint8_t t) { return t == 1 || t == 2 || t == 3 || t == 5 || t == 9; };
  if (!checkable(want.Type) || !checkable(got.Type)) {
    return base::Errorf("{}: server identity type cannot be checked against a certificate", base::wrap(ErrAuthFailed));
  }
  for (const Identity* id : {&want, &got}) {
    if (base::Error e = pki::CertMatchesID(**leaf, id->Type, id->Data)) return authFailed(e);
  }
  if (base::Error e = pki::RequireServerUsage(**leaf)) return authFailed(e);

  auto auth = payload::ParseAuth(authP->Body);
  if (!auth) return auth.error();
  Bytes idrBody = idBody(got);
  auto octets = AuthOctets(*suite.PRF, saInitResp, ni, keys.SKpr, idrBody, intAuthBlock());
  if (!octets) return octets.error();
  if (cfg.PostQuantumAuth) {
    if (base::Error e = requirePostQuantumKey((*leaf)->publicKey)) {
      return base::Errorf("ike: the responder's certificate is not post-quantum: {}", base::wrap(e));
    }
  }
  if (base::Error e = verifyAuth((*leaf)->publicKey, auth->Method, *octets, auth->Data)) return authFailed(e);
  serverIDBody = std::move(idrBody);
  log.Printf("ikev2 client: gateway authenticated by certificate %s", (*leaf)->subjectText);
  return {};
}

}  // namespace kestrune::ike
