/*
 * Defines functions and error sentinels that pki.h declares, with fixed results outside
 * CertPool::Add. Functions returning an Error or a Result fail with the error made by notYet, and
 * those returning text, bytes or a plain list give an empty value whatever they are passed.
 * CertPool::Add does change state: it grows the list that size, empty and certs in the header
 * read.
 */
#include "engine/internal/pki/pki.h"

namespace kestrune::pki {

namespace {
// Builds the error anew at each call, so callers depend on no namespace-scope object being
// initialised first.
base::Error notYet() { return base::Error::New("pki: not implemented"); }
}  // namespace

// A const at namespace scope has internal linkage by default; the extern declarations in pki.h are
// what let other files refer to these sentinels.
const base::Error ErrExpired = base::Error::New("pki: certificate expired");
const base::Error ErrNotYetValid = base::Error::New("pki: certificate not yet valid");
const base::Error ErrUnknownAuthority = base::Error::New("pki: certificate signed by unknown authority");
const base::Error ErrNotCA = base::Error::New("pki: issuer is not a CA");
const base::Error ErrPathLen = base::Error::New("pki: path length exceeded");
const base::Error ErrBadSignature = base::Error::New("pki: signature does not verify");
const base::Error ErrUnhandledCritical = base::Error::New("pki: unhandled critical extension");
const base::Error ErrNoCertSign = base::Error::New("pki: issuer key usage lacks keyCertSign");
const base::Error ErrChainTooLong = base::Error::New("pki: chain too long");

// Must be a complete type before the destructor below is defined, because unique_ptr<Secret>
// deletes it there.
struct PrivateKey::Secret {};

std::string_view HashName(Hash) { return ""; }
Bytes Digest(Hash, ByteView) { return {}; }
std::string_view CurveName(Curve) { return ""; }
std::string_view MLDSAName(MLDSAParamSet) { return ""; }
std::string PublicKey::TypeName() const { return ""; }
base::Error PublicKey::VerifyDigest(Hash, ByteView, ByteView) const { return notYet(); }
base::Error PublicKey::VerifyPSS(Hash, ByteView, ByteView, int) const { return notYet(); }
base::Error PublicKey::VerifyMLDSA(ByteView, ByteView, ByteView) const { return notYet(); }
base::Result<PublicKey> ParsePublicKey(ByteView) { return base::Fail(notYet()); }
PrivateKey::~PrivateKey() = default;
base::Result<Bytes> PrivateKey::SignDigest(Hash, ByteView) const { return base::Fail(notYet()); }
base::Result<Bytes> PrivateKey::SignPSS(Hash, ByteView, int) const { return base::Fail(notYet()); }
base::Result<Bytes> PrivateKey::SignMLDSA(ByteView, ByteView) const { return base::Fail(notYet()); }
base::Result<PrivateKeyPtr> ParsePrivateKey(ByteView) { return base::Fail(notYet()); }
base::Result<PrivateKeyPtr> LoadPrivateKeyFile(const std::filesystem::path&) { return base::Fail(notYet()); }
base::Error Certificate::CheckSignatureFrom(const PublicKey&) const { return notYet(); }
base::Result<CertPtr> ParseCertificate(ByteView) { return base::Fail(notYet()); }
base::Result<std::vector<CertPtr>> ParseCertificates(ByteView) { return base::Fail(notYet()); }
base::Result<std::vector<CertPtr>> LoadCertificateFile(const std::filesystem::path&) { return base::Fail(notYet()); }
// Takes its own reference and moves it into the list. Nothing is filtered: a null pointer or a
// duplicate is stored and counted by size().
void CertPool::Add(CertPtr c) { certs_.push_back(std::move(c)); }
std::vector<CertPtr> CertPool::FindBySubject(ByteView) const { return {}; }
bool CertPool::Contains(const Certificate&) const { return false; }
base::Result<CertPool> LoadCertPoolFile(const std::filesystem::path&) { return base::Fail(notYet()); }
base::Result<std::shared_ptr<const CertPool>> SystemCertPool() { return base::Fail(notYet()); }
base::Result<std::vector<CertPtr>> VerifyChain(const CertPtr&, std::span<const CertPtr>, const CertPool&, Time) {
  return base::Fail(notYet());
}
base::Error CertMatchesID(const Certificate&, uint8_t, ByteView) { return notYet(); }
base::Error RequireServerUsage(const Certificate&) { return notYet(); }

}  // namespace kestrune::pki
