// Certificates on the responder's side: a peer's certificate and signature AUTH checked
// against Config.PeerCAs and its IDi, and this gateway's own AUTH signed with Config.Cert.
#include "base/printf.h"
#include "engine/internal/ikev2/responder/handshake.h"

namespace kestrune::responder {

using payload::PayloadType;

// Authenticates each side by a signature or MAC over octets that AuthOctets rebuilds from stored
// handshake state. verifyPeerCert takes the peer's direction (initReq, nr, SKpi) and stops at its
// first failing check, so an empty Error means that chain, name and signature all held. ownAuth
// takes the other direction (initResp, ni, SKpr), and addOwnCerts sends the chain that belongs to
// a certificate AUTH.
base::Error handshake::verifyPeerCert(const ike::InnerPayloads& in, const ike::Identity& who,
                                      const payload::AuthPayload& auth) {
  const Config& cfg = *d.Cfg;
  if (!cfg.PeerCAs) return base::Error::New("responder: no CA configured for peer certificates");
  if (!in.Find(PayloadType::CERT)) return base::Error::New("responder: certificate AUTH without a CERT payload");
  auto chain = ike::parseCertChain(in.Payloads);
  if (!chain) return chain.error();
  // Surplus payloads are not an error here; a chain that needed one of them fails in
  // verifyPeerCertChain below.
  if (chain->ignored > 0) {
    d.Log.Printf("responder: peer sent %d more certificate payloads than the %d taken; ignored them", chain->ignored,
                 ike::kMaxCertPayloads);
  }
  auto leaf = ike::verifyPeerCertChain(chain->leaf, chain->others, *cfg.PeerCAs);
  if (!leaf) return leaf.error();
  // The certificate must name the identity the peer claims.
  if (base::Error e = pki::CertMatchesID(**leaf, who.Type, who.Data)) return e;
  auto idi = in.Find(PayloadType::IDi);
  Bytes octets;
  if (auto o = ike::AuthOctets(*suite.PRF, initReq, nr, keys.SKpi, idi->Body,
                               ike::intAuthValue(intAuthI, intAuthR, authMsgID))) {
    octets = std::move(*o);
  } else {
    return o.error();
  }
  if (base::Error e = ike::verifyAuth((*leaf)->publicKey, auth.Method, octets, auth.Data)) return e;
  d.Log.Printf("responder: peer certificate %s verified", (*leaf)->subjectText);
  return {};
}

base::Result<payload::AuthPayload> handshake::ownAuth(ByteView secret, bool cert) const {
  const Config& cfg = *d.Cfg;
  Bytes idr = ike::idBody(cfg.LocalID);
  auto octets =
      ike::AuthOctets(*suite.PRF, initResp, ni, keys.SKpr, idr, ike::intAuthValue(intAuthI, intAuthR, authMsgID));
  if (!octets) return base::Fail(octets.error());
  // secret is not used on this path, and cfg.Cert must be set; eapBegin passes cert as true only
  // when it is.
  if (cert) return ike::signAuth(*cfg.Cert, *octets, peerSigHashes);
  auto mac = ike::PSKAuth(*suite.PRF, secret, *octets);
  if (!mac) return base::Fail(mac.error());
  return payload::AuthPayload{payload::AuthMethod::SHARED_KEY_MIC, std::move(*mac)};
}

// Adds one CERT payload per chain entry, in chain order. Needs Cfg->Cert, which is dereferenced
// unchecked.
void handshake::addOwnCerts(payload::Builder& b) const {
  for (const Bytes& der : d.Cfg->Cert->chain) {
    b.Add(PayloadType::CERT, false, payload::MarshalCert(payload::CertEncoding::X509_CERT_SIGNATURE, der));
  }
}

}  // namespace kestrune::responder
