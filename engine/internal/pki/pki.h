// X.509 certificates, public and private keys, signatures and chain verification for
// certificate authentication.
//
// Certificates are parsed from DER with libksba and are immutable once made; they are
// shared as CertPtr. Signatures use libgcrypt (RSA, ECDSA) and our own ML-DSA. Chain
// verification is our own, small and strict:
//   1. build paths leaf -> intermediates -> root by issuer/subject name (DER equality),
//      preferring candidates whose subject key id equals the authority key id;
//   2. on every certificate check the validity period against `now` and refuse critical
//      extensions we do not understand;
//   3. on every issuer require basic constraints CA, keyCertSign when key usage is present,
//      and the path length limit; verify each signature with the issuer's key;
//   4. stop at a certificate of the root pool (its own signature is not checked: it is
//      trusted by being there), at most kMaxChainDepth certificates, never looping;
//   5. give up after kMaxSignatureChecks signature checks, each pair of certificate and
//      issuer verified at most once.
// Private keys are secret: their buffers are wiped when released and never printed.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace kestrune::pki {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using Time = std::chrono::sys_seconds;

// ---- Hashes ----

enum class Hash { SHA1, SHA256, SHA384, SHA512 };

std::string_view HashName(Hash h);  // "SHA-256"
// The digest of data (20, 32, 48 or 64 octets).
Bytes Digest(Hash h, ByteView data);

// ---- Public keys ----

enum class KeyKind { Unsupported, RSA, ECDSA, MLDSA };
enum class Curve { None, P256, P384, P521 };
enum class MLDSAParamSet { None, MLDSA44, MLDSA65, MLDSA87 };

std::string_view CurveName(Curve c);          // "P-256"
std::string_view MLDSAName(MLDSAParamSet p);  // "ML-DSA-65"

// A subject public key. Plain value; copies are cheap enough (a key is at most a few KiB).
struct PublicKey {
  KeyKind kind = KeyKind::Unsupported;
  Curve curve = Curve::None;                  // ECDSA only
  MLDSAParamSet mldsa = MLDSAParamSet::None;  // ML-DSA only
  // The SubjectPublicKeyInfo algorithm; for EC keys on curves other than ours, "ECDSA "
  // and the curve's name or OID instead.
  std::string algorithmOID;
  Bytes rsaN, rsaE;  // RSA: modulus and public exponent, unsigned big-endian, no leading zero
  Bytes key;         // ECDSA: the uncompressed point 04||X||Y; ML-DSA: the raw public key
  Bytes spki;        // the whole SubjectPublicKeyInfo DER

  // Readable type name for messages: "RSA", "ECDSA P-256", "ML-DSA-65", and for keys we
  // cannot use the algorithm's name with " (unsupported)": "Ed25519 (unsupported)",
  // "id-1.2.3.4 (unsupported)".
  std::string TypeName() const;

  // RSASSA-PKCS1-v1_5 (RSA) or DER (r, s) ECDSA over a digest made with h. Fails with
  // ErrBadSignature (wrapped with a reason) or a text naming the unsuitable key.
  base::Error VerifyDigest(Hash h, ByteView digest, ByteView sig) const;
  // RSASSA-PSS with MGF1 using the same hash and the given salt length (RSA keys only).
  base::Error VerifyPSS(Hash h, ByteView digest, ByteView sig, int saltLen) const;
  // Pure ML-DSA over msg with the context string ctx (ML-DSA keys only).
  base::Error VerifyMLDSA(ByteView msg, ByteView ctx, ByteView sig) const;

  // Same key: same kind and key material (RSA n and e, curve and point, parameter set and
  // key); keys we cannot use compare by their SubjectPublicKeyInfo.
  friend bool operator==(const PublicKey& a, const PublicKey& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
      case KeyKind::RSA: return a.rsaN == b.rsaN && a.rsaE == b.rsaE;
      case KeyKind::ECDSA: return a.curve == b.curve && a.key == b.key;
      case KeyKind::MLDSA: return a.mldsa == b.mldsa && a.key == b.key;
      case KeyKind::Unsupported: break;
    }
    return a.spki == b.spki;
  }
};

// Parses a SubjectPublicKeyInfo. Unknown algorithms give kind Unsupported, not an error;
// a known algorithm with a malformed key is an error.
base::Result<PublicKey> ParsePublicKey(ByteView spki);

// ---- Private keys ----

// A private key able to sign. Non-copyable; share it through shared_ptr.
class PrivateKey {
 public:
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;

  const PublicKey& Public() const { return pub_; }
  KeyKind kind() const { return pub_.kind; }

  // RSASSA-PKCS1-v1_5 (RSA) or DER (r, s) ECDSA over a digest made with h.
  base::Result<Bytes> SignDigest(Hash h, ByteView digest) const;
  // RSASSA-PSS, MGF1 with h, the given salt length (RSA only).
  base::Result<Bytes> SignPSS(Hash h, ByteView digest, int saltLen) const;
  // Pure ML-DSA over msg with the context string ctx (ML-DSA only).
  base::Result<Bytes> SignMLDSA(ByteView msg, ByteView ctx) const;

  struct Secret;  // the key material, defined in the implementation

 private:
  friend struct PrivateKeyAccess;
  PrivateKey() = default;
  PublicKey pub_;
  std::unique_ptr<Secret> secret_;
};
using PrivateKeyPtr = std::shared_ptr<const PrivateKey>;

// Reads a private key from PEM ("PRIVATE KEY" PKCS#8, "RSA PRIVATE KEY" PKCS#1,
// "EC PRIVATE KEY" SEC1; the first key block counts) or from DER in any of these forms.
// RSA, ECDSA on P-256/P-384/P-521 and ML-DSA (PKCS#8 seed, expanded or both forms).
// Encrypted keys fail with "pki: encrypted private keys are not supported"; other key
// algorithms with "pki: unsupported private key algorithm <name>".
base::Result<PrivateKeyPtr> ParsePrivateKey(ByteView pemOrDer);
// ParsePrivateKey on a file's contents; read failures "open <path>: …".
base::Result<PrivateKeyPtr> LoadPrivateKeyFile(const std::filesystem::path& p);

// ---- Certificates ----

// Key usage bits (RFC 5280 numbering as masks).
enum KeyUsage : uint32_t {
  kKeyUsageDigitalSignature = 1u << 0,
  kKeyUsageNonRepudiation = 1u << 1,
  kKeyUsageKeyEncipherment = 1u << 2,
  kKeyUsageDataEncipherment = 1u << 3,
  kKeyUsageKeyAgreement = 1u << 4,
  kKeyUsageKeyCertSign = 1u << 5,
  kKeyUsageCRLSign = 1u << 6,
  kKeyUsageEncipherOnly = 1u << 7,
  kKeyUsageDecipherOnly = 1u << 8,
};

inline constexpr std::string_view kOIDExtKeyUsageAny = "2.5.29.37.0";
inline constexpr std::string_view kOIDExtKeyUsageServerAuth = "1.3.6.1.5.5.7.3.1";
inline constexpr std::string_view kOIDExtKeyUsageClientAuth = "1.3.6.1.5.5.7.3.2";
inline constexpr std::string_view kOIDExtKeyUsageIPsecIKE = "1.3.6.1.5.5.7.3.17";

struct Certificate {
  Bytes der;     // the whole certificate
  Bytes rawTBS;  // tbsCertificate, the signed octets
  std::string signatureAlgorithmOID;
  Bytes signatureAlgorithmParams;       // DER of the parameters (empty when absent)
  Bytes signature;                      // the signature BIT STRING's octets
  Bytes rawIssuer, rawSubject;          // DER of the issuer and subject Names
  std::string issuerText, subjectText;  // RFC 2253 text, for messages
  Bytes serial;                         // the serial number's INTEGER content octets
  Time notBefore{}, notAfter{};

  std::vector<std::string> dnsNames;        // subjectAltName dNSName
  std::vector<std::string> emailAddresses;  // subjectAltName rfc822Name
  std::vector<base::IPAddr> ipAddresses;    // subjectAltName iPAddress (4 or 16 octets)

  bool basicConstraintsValid = false;  // the extension is present
  bool isCA = false;
  int maxPathLen = -1;  // -1: no limit given
  bool hasKeyUsage = false;
  uint32_t keyUsage = 0;                  // KeyUsage bits
  std::vector<std::string> extKeyUsages;  // OIDs in dotted form
  Bytes subjectKeyId, authorityKeyId;     // empty when absent
  // Critical extensions none of the above understands; chain verification refuses them.
  std::vector<std::string> unhandledCriticalExtensions;

  PublicKey publicKey;

  // Verifies this certificate's signature with the issuer's public key (RSA PKCS#1 v1.5
  // and PSS with SHA-256/384/512, ECDSA with SHA-256/384/512, ML-DSA).
  base::Error CheckSignatureFrom(const PublicKey& issuerKey) const;
};
using CertPtr = std::shared_ptr<const Certificate>;

// Parses one DER certificate. Errors "pki: parse certificate: <reason>".
base::Result<CertPtr> ParseCertificate(ByteView der);
// PEM with one or more CERTIFICATE blocks (other blocks skipped), or a single DER
// certificate. At least one certificate, else "pki: no certificate found".
base::Result<std::vector<CertPtr>> ParseCertificates(ByteView pemOrDer);
base::Result<std::vector<CertPtr>> LoadCertificateFile(const std::filesystem::path& p);

// ---- Trust anchors ----

class CertPool {
 public:
  void Add(CertPtr c);
  size_t size() const { return certs_.size(); }
  bool empty() const { return certs_.empty(); }
  const std::vector<CertPtr>& certs() const { return certs_; }
  // Certificates whose subject DER equals `subject`.
  std::vector<CertPtr> FindBySubject(ByteView subject) const;
  // True when a certificate with the same DER is in the pool.
  bool Contains(const Certificate& c) const;

 private:
  std::vector<CertPtr> certs_;
};

// A pool of the certificates of a PEM (or DER) file.
base::Result<CertPool> LoadCertPoolFile(const std::filesystem::path& p);
// The system's trusted roots, loaded once per process (Linux: the Debian bundle
// /etc/ssl/certs/ca-certificates.crt; Windows: the "ROOT" system store). Fails when none
// can be read.
base::Result<std::shared_ptr<const CertPool>> SystemCertPool();

// ---- Chain verification ----

inline constexpr int kMaxChainDepth = 8;
// Signature checks one verification may ask for. Issuers under one name can each issue
// every other (self-issued CAs sharing a key do), and the search would otherwise try
// every ordering of them up to kMaxChainDepth: sixteen such certificates, about 6 KB, are
// some 64 million checks. A pair asked for again is answered from memory without a second
// verification, but still counts, so the budget bounds the whole search.
inline constexpr int kMaxSignatureChecks = 100;

// Sentinels of chain verification, recognised with errors::Is; the returned errors wrap
// them with the certificate concerned ("pki: certificate expired: CN=gw (not after …)").
extern const base::Error ErrExpired;                 // "pki: certificate expired"
extern const base::Error ErrNotYetValid;             // "pki: certificate not yet valid"
extern const base::Error ErrUnknownAuthority;        // "pki: certificate signed by unknown authority"
extern const base::Error ErrNotCA;                   // "pki: issuer is not a CA"
extern const base::Error ErrPathLen;                 // "pki: path length exceeded"
extern const base::Error ErrBadSignature;            // "pki: signature does not verify"
extern const base::Error ErrUnhandledCritical;       // "pki: unhandled critical extension"
extern const base::Error ErrNoCertSign;              // "pki: issuer key usage lacks keyCertSign"
extern const base::Error ErrChainTooLong;            // "pki: chain too long"
extern const base::Error ErrTooManySignatureChecks;  // "pki: too many signature checks building the chain"

// What one verification cost, for tests and fuzz targets that bound it.
struct VerifyStats {
  int issuerChecks = 0;     // signature checks asked for, at most kMaxSignatureChecks
  int signatureChecks = 0;  // of these, the signatures verified (the others were remembered)
};

// Verifies leaf up to a certificate of roots. Returns the chain leaf first, root last.
// Extended key usages are not checked here (see RequireServerUsage). When several paths
// fail, the error of the deepest attempt is returned; when the budget runs out,
// ErrTooManySignatureChecks ("…: gave up after 100 for CN=leaf"). stats, when given, is
// filled in.
base::Result<std::vector<CertPtr>> VerifyChain(const CertPtr& leaf, std::span<const CertPtr> intermediates,
                                               const CertPool& roots, Time now, VerifyStats* stats = nullptr);

// ---- Identity and usage ----

// IKE identification types understood by CertMatchesID.
inline constexpr uint8_t kIDIPv4Addr = 1;
inline constexpr uint8_t kIDFQDN = 2;
inline constexpr uint8_t kIDRFC822Addr = 3;
inline constexpr uint8_t kIDIPv6Addr = 5;
inline constexpr uint8_t kIDDERASN1DN = 9;

// Whether the certificate names the identity: IPv4 (4 octets) and IPv6 (16) need an equal
// IP SAN (an IPv4 address equals its IPv4-mapped form), "ike: certificate has no IP SAN
// matching <addr>" ("invalid IP" for data of another length);
// FQDN an equal DNS SAN (case-sensitive), "ike: certificate has no DNS SAN matching "name"";
// RFC822 an equal e-mail SAN, "ike: certificate has no email SAN matching "x"";
// DER_ASN1_DN the subject DER, "ike: certificate subject does not match the DER-DN identity".
// Other types: "ike: identity type <n> cannot be checked against a certificate".
base::Error CertMatchesID(const Certificate& cert, uint8_t idType, ByteView idData);

// No extended key usage, any, serverAuth or ipsecIKE pass; else
// "ike: server certificate's extended key usage does not permit server use".
base::Error RequireServerUsage(const Certificate& cert);

}  // namespace kestrune::pki
