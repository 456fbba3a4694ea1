// Certificate authentication (RFC 7296 sections 2.15 and 3.6, RFC 7427): the signing
// credential, AUTH signatures of methods 14 and 1 and their checks, and the checks of a
// peer's certificate chain. The client's use is in auth_cert.cpp; the responder uses the
// same pieces for its own AUTH and for its peers'.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/internal/ikev2/ike/sigalg.h"
#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/pki/pki.h"

namespace kestrune::ike {

// A loaded certificate chain (DER, leaf first) with the leaf's private key. Leaf may be
// left empty: it is then parsed from the first certificate.
struct CertKeyPair {
  std::vector<Bytes> Chain;
  pki::CertPtr Leaf;
  pki::PrivateKeyPtr Key;
};

// Reads a PEM certificate file (leaf first, then any intermediates) and a private key file.
base::Result<CertKeyPair> LoadCertKeyPair(const std::string& certFile, const std::string& keyFile);
// Every certificate of a PEM file as a trust anchor; "no certificates found in <path>"
// for a file without one.
base::Result<std::shared_ptr<const pki::CertPool>> LoadCAFile(const std::string& path);

// What this side signs with.
struct certCredential {
  pki::CertPtr leaf;
  std::vector<Bytes> chain;  // DER, leaf first
  pki::PrivateKeyPtr signer;
};

base::Result<certCredential> credentialFromTLS(const CertKeyPair& kp);
base::Result<certCredential> newCertCredential(pki::CertPtr leaf, std::vector<Bytes> chain, pki::PrivateKeyPtr key);

// The key as the signature algorithm choice sees it.
SigKey sigKeyOf(const pki::PublicKey& k);

// AUTH method 14 when the peer announced hash algorithms, else method 1 (RSA only).
base::Result<payload::AuthPayload> signAuth(const certCredential& cred, ByteView octets,
                                            std::span<const uint16_t> peerHashes);
base::Result<payload::AuthPayload> signAuthDigital(const certCredential& cred, ByteView octets,
                                                   std::span<const uint16_t> peerHashes);
base::Result<payload::AuthPayload> signAuthRSALegacy(const certCredential& cred, ByteView octets);
// The peer's AUTH over octets with its certificate's key.
base::Error verifyAuth(const pki::PublicKey& key, payload::AuthMethod method, ByteView octets, ByteView data);
base::Error verifyAuthDigital(const pki::PublicKey& key, ByteView octets, ByteView data);
base::Error verifyAuthRSALegacy(const pki::PublicKey& key, ByteView octets, ByteView data);

// CERT payloads taken from one message, the leaf's included. No path is longer than
// pki::kMaxChainDepth, so a peer that sends its chain in order never needs more.
// Payloads past these are ignored rather than refused: whenever a refusal would let the
// chain through, so does ignoring, and a peer that adds its root, cross-certificates or a
// whole bundle after the chain still gets through.
inline constexpr size_t kMaxCertPayloads = pki::kMaxChainDepth;

// The CERT payloads among payloads: the leaf's DER and the others', at most
// kMaxCertPayloads in all. Every one must carry an X.509 certificate (encoding 4).
struct CertChain {
  Bytes leaf;
  std::vector<Bytes> others;
  size_t ignored = 0;  // CERT payloads past the first kMaxCertPayloads
};
base::Result<CertChain> parseCertChain(std::span<const payload::RawPayload> payloads);
// The leaf, verified up to one of roots now; intermediates that do not parse are skipped.
base::Result<pki::CertPtr> verifyPeerCertChain(ByteView leaf, std::span<const Bytes> others,
                                               const pki::CertPool& roots);
// The configured roots, else the system's.
base::Result<std::shared_ptr<const pki::CertPool>> rootsOr(std::shared_ptr<const pki::CertPool> configured);

// "ike: peer authenticated with a <type> key; this server requires ML-DSA (FIPS 204)"
// unless the key is ML-DSA.
base::Error requirePostQuantumKey(const pki::PublicKey& k);

}  // namespace kestrune::ike
