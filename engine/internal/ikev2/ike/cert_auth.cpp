/*
 * Proves this side's identity with a certificate and checks the proof of a peer. For signing, a
 * loaded pair passes through credentialFromTLS and newCertCredential, and signAuth then picks the
 * AUTH method and signs. For checking, parseCertChain sorts out a message's CERT payloads,
 * verifyPeerCertChain ties the leaf to a root, and verifyAuth tests the signature with that leaf's
 * key. verifyAuth takes the key as given, so its result proves an identity only once the chain has
 * been verified too. Nothing is kept between calls, and a base::Error that tests false means
 * success.
 */
#include "engine/internal/ikev2/ike/cert_auth.h"

#include <chrono>

#include "base/printf.h"

namespace kestrune::ike {

using payload::AuthMethod;
using payload::PayloadType;

namespace {

// Any id other than SHA-384 and SHA-512 maps to SHA-256, so callers must pass the hash of an RSA
// or ECDSA algorithm. ML-DSA has no digest step and must not come through here.
pki::Hash pkiHash(uint16_t h) {
  switch (h) {
    case kHashSHA384: return pki::Hash::SHA384;
    case kHashSHA512: return pki::Hash::SHA512;
    default: return pki::Hash::SHA256;
  }
}

// An unlisted parameter set gives nullopt rather than a default, so verifyAuthDigital sees it as
// different from any set an AUTH names.
std::optional<cryptoutil::MLDSAParams> mldsaOf(pki::MLDSAParamSet p) {
  switch (p) {
    case pki::MLDSAParamSet::MLDSA44: return cryptoutil::MLDSAParams::MLDSA44;
    case pki::MLDSAParamSet::MLDSA65: return cryptoutil::MLDSAParams::MLDSA65;
    case pki::MLDSAParamSet::MLDSA87: return cryptoutil::MLDSAParams::MLDSA87;
    default: return std::nullopt;
  }
}

std::string mldsaText(std::optional<cryptoutil::MLDSAParams> p) {
  return p ? std::string(cryptoutil::MLDSAName(*p)) : std::string("unknown");
}

}  // namespace

// Fails on the first file that does not load. Whether the key belongs to the leaf is not looked at
// here; newCertCredential does that when the pair becomes a credential.
base::Result<CertKeyPair> LoadCertKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certs = pki::LoadCertificateFile(certFile);
  if (!certs) return base::Fail(certs.error());
  auto key = pki::LoadPrivateKeyFile(keyFile);
  if (!key) return base::Fail(key.error());
  CertKeyPair kp;
  for (const pki::CertPtr& c : *certs) kp.Chain.push_back(c->der);
  kp.Leaf = certs->front();
  kp.Key = std::move(*key);
  return kp;
}

base::Result<std::shared_ptr<const pki::CertPool>> LoadCAFile(const std::string& path) {
  auto pool = pki::LoadCertPoolFile(path);
  if (!pool) return base::Fail(pool.error());
  // No chain can end at an empty pool, so this fails at load time, with the path, instead of at
  // the first peer.
  if (pool->empty()) return base::Fail(base::Error::New(base::Sprintf("no certificates found in %s", path)));
  return std::make_shared<const pki::CertPool>(std::move(*pool));
}

// Fields that do not apply to the key's kind keep their defaults. An ECDSA curve other than P-384
// and P-521 is reported as 256 bits.
SigKey sigKeyOf(const pki::PublicKey& k) {
  SigKey s;
  s.typeName = k.TypeName();
  switch (k.kind) {
    case pki::KeyKind::RSA: s.kind = SigKeyKind::RSA; break;
    case pki::KeyKind::ECDSA:
      s.kind = SigKeyKind::ECDSA;
      s.curveBits = k.curve == pki::Curve::P384 ? 384 : k.curve == pki::Curve::P521 ? 521 : 256;
      break;
    case pki::KeyKind::MLDSA:
      s.kind = SigKeyKind::MLDSA;
      s.mldsa = mldsaOf(k.mldsa);
      break;
    default: s.kind = SigKeyKind::Other;
  }
  return s;
}

// The DER chain is required even when Leaf is set, because the credential carries it alongside the
// parsed leaf. kp stays unchanged: a leaf parsed here goes only into the credential.
base::Result<certCredential> credentialFromTLS(const CertKeyPair& kp) {
  if (kp.Chain.empty()) return base::Fail(base::Error::New("ike: certificate has no DER chain"));
  pki::CertPtr leaf = kp.Leaf;
  if (!leaf) {
    auto parsed = pki::ParseCertificate(kp.Chain.front());
    if (!parsed) return base::Fail(base::Errorf("ike: parse leaf certificate: {}", base::wrap(parsed.error())));
    leaf = std::move(*parsed);
  }
  return newCertCredential(std::move(leaf), kp.Chain, kp.Key);
}

// leaf must not be null, since its public key is read at once. The checks run before anything is
// moved into the credential, as pub refers into the certificate that leaf holds.
base::Result<certCredential> newCertCredential(pki::CertPtr leaf, std::vector<Bytes> chain, pki::PrivateKeyPtr key) {
  if (!key) return base::Fail(base::Error::New("ike: the certificate's private key cannot sign"));
  const pki::PublicKey& pub = leaf->publicKey;
  if (pub.kind != pki::KeyKind::RSA && pub.kind != pki::KeyKind::ECDSA && pub.kind != pki::KeyKind::MLDSA) {
    return base::Fail(base::Error::New(base::Sprintf("ike: unsupported certificate key type %s", pub.TypeName())));
  }
  // A key of another certificate would only be found out by the peer, as a bad AUTH.
  if (!(key->Public() == pub)) {
    return base::Fail(base::Error::New("ike: the private key does not belong to the certificate"));
  }
  return certCredential{std::move(leaf), std::move(chain), std::move(key)};
}

base::Result<payload::AuthPayload> signAuth(const certCredential& cred, ByteView octets,
                                            std::span<const uint16_t> peerHashes) {
  // There is no fallback between the two methods. An ECDSA or ML-DSA credential facing a peer
  // without a hash list fails in signAuthRSALegacy.
  if (peerHashes.empty()) return signAuthRSALegacy(cred, octets);
  return signAuthDigital(cred, octets, peerHashes);
}

base::Result<payload::AuthPayload> signAuthDigital(const certCredential& cred, ByteView octets,
                                                   std::span<const uint16_t> peerHashes) {
  auto alg = chooseSigAlg(sigKeyOf(cred.leaf->publicKey), peerHashes);
  if (!alg) return base::Fail(alg.error());
  // ML-DSA signs the octets themselves, while RSA and ECDSA sign a digest of them. hash and digest
  // of the chosen algorithm must name the same function, or the signature would be made for
  // another hash than the one computed. The empty second argument of SignMLDSA has to match the
  // one in verifyAuthDigital.
  base::Result<Bytes> sig = alg->kind == SigKeyKind::MLDSA
                                ? cred.signer->SignMLDSA(octets, {})
                                : cred.signer->SignDigest(pkiHash(alg->hash), hashOctets(alg->digest, octets));
  if (!sig) return base::Fail(base::Errorf("ike: signing AUTH: {}", base::wrap(sig.error())));
  // The algorithm identifier travels in front of the signature, so the peer learns from the data
  // itself which hash to apply.
  return payload::AuthPayload{AuthMethod::DIGITAL_SIGNATURE, digitalAuthData(*alg, *sig)};
}

base::Result<payload::AuthPayload> signAuthRSALegacy(const certCredential& cred, ByteView octets) {
  const pki::PublicKey& pub = cred.leaf->publicKey;
  if (pub.kind != pki::KeyKind::RSA) {
    return base::Fail(
        base::Error::New(base::Sprintf("ike: legacy RSA AUTH needs an RSA key, have %s", pub.TypeName())));
  }
  // Method 1 has no field that names a hash, so SHA-1 is fixed here and in verifyAuthRSALegacy,
  // and the payload is the bare signature.
  auto sig = cred.signer->SignDigest(pki::Hash::SHA1, pki::Digest(pki::Hash::SHA1, octets));
  if (!sig) return base::Fail(base::Errorf("ike: legacy RSA signing: {}", base::wrap(sig.error())));
  return payload::AuthPayload{AuthMethod::RSA_DIGITAL_SIGNATURE, std::move(*sig)};
}

// The method picks how data is read: as a bare signature for method 1, as an algorithm identifier
// plus signature for method 14. Other methods, such as the shared-key method 2, are refused by
// number.
base::Error verifyAuth(const pki::PublicKey& key, AuthMethod method, ByteView octets, ByteView data) {
  if (method == AuthMethod::RSA_DIGITAL_SIGNATURE) return verifyAuthRSALegacy(key, octets, data);
  if (method == AuthMethod::DIGITAL_SIGNATURE) return verifyAuthDigital(key, octets, data);
  return base::Error::New(base::Sprintf("ike: unsupported certificate AUTH method %d", static_cast<int>(method)));
}

base::Error verifyAuthDigital(const pki::PublicKey& key, ByteView octets, ByteView data) {
  auto auth = parseDigitalAuth(data);
  if (!auth) return auth.error();
  const SigAlg& alg = auth->alg;
  // The certificate's key leads and the algorithm named in the AUTH must fit it, so a peer cannot
  // choose a check its key was not made for.
  switch (key.kind) {
    case pki::KeyKind::RSA: {
      if (alg.kind != SigKeyKind::RSA) return base::Error::New("ike: RSA key but non-RSA signature algorithm");
      if (base::Error e = key.VerifyDigest(pkiHash(alg.hash), hashOctets(alg.digest, octets), auth->signature)) {
        return base::Errorf("ike: RSA signature verify failed: {}", base::wrap(e));
      }
      return {};
    }
    case pki::KeyKind::ECDSA: {
      if (alg.kind != SigKeyKind::ECDSA) return base::Error::New("ike: ECDSA key but non-ECDSA signature algorithm");
      // Unlike the RSA and ML-DSA branches, this one drops the underlying cause and reports a
      // fixed text.
      if (key.VerifyDigest(pkiHash(alg.hash), hashOctets(alg.digest, octets), auth->signature)) {
        return base::Error::New("ike: ECDSA signature verify failed");
      }
      return {};
    }
    case pki::KeyKind::MLDSA: {
      if (alg.kind != SigKeyKind::MLDSA) return base::Error::New("ike: ML-DSA key but non-ML-DSA signature algorithm");
      auto own = mldsaOf(key.mldsa);
      // Both being ML-DSA is not enough: an AUTH naming ML-DSA-44 is refused under an ML-DSA-65
      // certificate before any signature arithmetic.
      if (alg.mldsa != own) {
        return base::Error::New(
            base::Sprintf("ike: AUTH names %s but the certificate holds %s", mldsaText(alg.mldsa), mldsaText(own)));
      }
      if (base::Error e = key.VerifyMLDSA(octets, {}, auth->signature)) {
        return base::Errorf("ike: ML-DSA signature verify failed: {}", base::wrap(e));
      }
      return {};
    }
    default: return base::Error::New(base::Sprintf("ike: unsupported peer key type %s", key.TypeName()));
  }
}

base::Error verifyAuthRSALegacy(const pki::PublicKey& key, ByteView octets, ByteView data) {
  if (key.kind != pki::KeyKind::RSA) {
    return base::Error::New(base::Sprintf("ike: legacy RSA AUTH but peer key is %s", key.TypeName()));
  }
  if (base::Error e = key.VerifyDigest(pki::Hash::SHA1, pki::Digest(pki::Hash::SHA1, octets), data)) {
    return base::Errorf("ike: legacy RSA signature verify failed: {}", base::wrap(e));
  }
  return {};
}

// The first CERT payload is taken as the leaf, whatever it holds, and message order is kept for
// the others. The DER is not parsed here; verifyPeerCertChain does that.
base::Result<CertChain> parseCertChain(std::span<const payload::RawPayload> payloads) {
  CertChain out;
  bool first = true;
  for (const payload::RawPayload& p : payloads) {
    if (p.Type != PayloadType::CERT) continue;
    auto c = payload::ParseCert(p.Body);
    if (!c) return base::Fail(c.error());
    // Checked before the cap, so a payload of another encoding fails the whole message even where
    // it would only have been counted as ignored.
    if (c->Encoding != payload::CertEncoding::X509_CERT_SIGNATURE) {
      return base::Fail(
          base::Error::New(base::Sprintf("ike: unsupported certificate encoding %d", static_cast<int>(c->Encoding))));
    }
    if (first) {
      // Only the leaf has to be non-empty. An empty later entry is stored like any other and left
      // to verifyPeerCertChain.
      if (c->Data.empty()) return base::Fail(base::Error::New("ike: empty certificate payload"));
      out.leaf = std::move(c->Data);
      first = false;
    } else if (1 + out.others.size() < kMaxCertPayloads) {
      // The 1 in the condition stands for the leaf: with a cap of N, others stops growing at N -
      // 1.
      out.others.push_back(std::move(c->Data));
    } else {
      out.ignored++;
    }
  }
  if (first) return base::Fail(base::Error::New("ike: server sent no certificate"));
  return out;
}

base::Result<pki::CertPtr> verifyPeerCertChain(ByteView leaf, std::span<const Bytes> others,
                                               const pki::CertPool& roots) {
  auto cert = pki::ParseCertificate(leaf);
  if (!cert) return base::Fail(base::Errorf("ike: parse peer certificate: {}", base::wrap(cert.error())));
  std::vector<pki::CertPtr> inter;
  for (const Bytes& der : others) {
    // A skipped certificate matters only if the path needed it, and then VerifyChain reports the
    // chain as not trusted.
    if (auto c = pki::ParseCertificate(der)) inter.push_back(std::move(*c));
  }
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  // Only success counts; the path found is not returned. No peer name is passed in, so a leaf that
  // comes back is trusted by a root but not yet matched to an identity.
  auto chain = pki::VerifyChain(*cert, inter, roots, now);
  if (!chain) return base::Fail(base::Errorf("ike: peer certificate chain not trusted: {}", base::wrap(chain.error())));
  return std::move(*cert);
}

base::Result<std::shared_ptr<const pki::CertPool>> rootsOr(std::shared_ptr<const pki::CertPool> configured) {
  // Configured roots replace the system's and are not merged with them. Only a null pointer
  // selects the system pool; an empty configured pool is returned as it is.
  if (configured) return configured;
  auto sys = pki::SystemCertPool();
  if (!sys) {
    return base::Fail(
        base::Errorf("ike: no CA roots configured and system pool unavailable: {}", base::wrap(sys.error())));
  }
  return std::move(*sys);
}

base::Error requirePostQuantumKey(const pki::PublicKey& k) {
  // Looks at the kind of the leaf's key alone: any ML-DSA parameter set passes, and the algorithms
  // that signed the chain play no part.
  if (k.kind == pki::KeyKind::MLDSA) return {};
  return base::Error::New(
      base::Sprintf("ike: peer authenticated with a %s key; this server requires ML-DSA (FIPS 204)", k.TypeName()));
}

}  // namespace kestrune::ike
