// Certificates: parsing (libksba checks the whole structure and gives the times and the
// names' text; the raw pieces and the extensions we act on are read here with our own
// strict DER reader), loading and pools.
#include <ksba.h>

#include <algorithm>
#include <mutex>

#include "base/file.h"
#include "engine/internal/pki/der.h"
#include "engine/internal/pki/oids.h"
#include "engine/internal/pki/pki.h"
#include "engine/internal/pki/roots.h"

namespace kestrune::pki {

using base::Errorf;
using base::Fail;

namespace {

// Owns one libksba certificate handle. Copying is deleted because two owners would release the
// same reference; releasing a null handle does nothing, so an early return before ksba_cert_new
// succeeds is fine.
struct KsbaCert {
  ksba_cert_t c = nullptr;
  KsbaCert() = default;
  KsbaCert(const KsbaCert&) = delete;
  KsbaCert& operator=(const KsbaCert&) = delete;
  ~KsbaCert() { ksba_cert_release(c); }
};

// Takes ownership of a string allocated by libksba, which must go back through ksba_free. Null
// becomes an empty string.
std::string takeKsbaString(char* s) {
  if (!s) return {};
  std::string out(s);
  ksba_free(s);
  return out;
}

// "YYYYMMDDTHHMMSS" -> seconds since the epoch.
std::optional<Time> fromIsotime(const ksba_isotime_t t) {
  // Reads n digits starting at from. A non-digit gives -1, which the range checks below reject for
  // each field.
  auto num = [&](int from, int n) {
    int v = 0;
    for (int i = from; i < from + n; i++) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t[8] != 'T') return std::nullopt;
  int y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes midnight
  // of the next day. Upper limits of month and day are left to ymd.ok(), which also knows month
  // lengths and leap years, so 30 February is refused there.
  if (y < 0 || mo < 1 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s);
}

// Name: SEQUENCE OF SET OF SEQUENCE { OID, string }.
bool validName(ByteView content) {
  // An empty name passes, since the loop then has nothing to check; an empty SET inside a name
  // does not.
  der::Reader r(content);
  while (!r.empty()) {
    auto rdn = r.expect(der::kSet);
    if (!rdn || rdn->content.empty()) return false;
    der::Reader a(rdn->content);
    while (!a.empty()) {
      auto atv = a.expect(der::kSequence);
      if (!atv) return false;
      der::Reader v(atv->content);
      auto oid = v.expect(der::kOID);
      // The mask 0xe0 covers the two class bits and the constructed bit. A UTF8String (0x0c) gives
      // 0 and passes, a nested SEQUENCE (0x30) gives 0x20 and is refused.
      auto value = v.next();
      // Values are strings: primitive, of the universal class.
      if (!oid || !der::oidText(oid->content) || !value || (value->tag & 0xe0) != 0 || !v.empty()) return false;
    }
  }
  return !r.failed();
}

// Validity: two times, UTCTime "YYMMDDHHMMSSZ" or GeneralizedTime "YYYYMMDDHHMMSSZ".
bool validValidity(ByteView content) {
  // Checks the form alone: month 13 passes here and is caught when fromIsotime converts the date.
  der::Reader r(content);
  for (int i = 0; i < 2; i++) {
    auto t = r.next();
    if (!t) return false;
    // Length with the final Z: 12 digits make 13, 14 digits make 15. 0 marks a tag that is neither
    // of the two time types.
    size_t want = t->tag == 0x17 ? 13 : (t->tag == 0x18 ? 15 : 0);
    if (want == 0 || t->content.size() != want || t->content.back() != 'Z') return false;
    for (size_t j = 0; j + 1 < want; j++)
      if (t->content[j] < '0' || t->content[j] > '9') return false;
  }
  return r.empty();
}

using ExtError = std::optional<std::string>;

// Like the other extension parsers, returns nullopt on success or the reason as text. Entries are
// added to c as they are read, so c may be half filled after an error; ParseCertificate then
// discards it.
ExtError parseSAN(ByteView v, Certificate& c) {
  auto body = der::single(v, der::kSequence);
  if (!body) return "subjectAltName is not a sequence";
  der::Reader r(*body);
  while (!r.empty()) {
    auto e = r.next();
    if (!e) return "malformed subjectAltName";
    std::string_view text(reinterpret_cast<const char*>(e->content.data()), e->content.size());
    switch (e->tag) {
      // Context tags of GeneralName: 1 is an e-mail address, 2 a DNS name, 7 an IP address in
      // network order.
      case der::kContext | 1: c.emailAddresses.emplace_back(text); break;
      case der::kContext | 2: c.dnsNames.emplace_back(text); break;
      case der::kContext | 7:
        if (e->content.size() == 4) {
          c.ipAddresses.push_back(base::IPAddr::From4({e->content[0], e->content[1], e->content[2], e->content[3]}));
        } else if (e->content.size() == 16) {
          std::array<uint8_t, 16> a;
          std::copy(e->content.begin(), e->content.end(), a.begin());
          c.ipAddresses.push_back(base::IPAddr::From16(a));
        } else {
          return "subjectAltName IP address is neither 4 nor 16 octets";
        }
        break;
      default: break;  // other name forms are not used here
    }
  }
  return std::nullopt;
}

ExtError parseBasicConstraints(ByteView v, Certificate& c) {
  auto body = der::single(v, der::kSequence);
  if (!body) return "basicConstraints is not a sequence";
  der::Reader r(*body);
  // cA is optional and defaults to false in the standard, so an empty sequence is valid and leaves
  // isCA as it was.
  if (auto ca = r.optional(der::kBoolean)) {
    if (ca->content.size() != 1) return "malformed basicConstraints";
    c.isCA = ca->content[0] != 0;
  }
  if (auto len = r.optional(der::kInteger)) {
    auto n = der::smallInt(len->content);
    if (!n) return "basicConstraints path length out of range";
    c.maxPathLen = *n;
  }
  if (!r.empty()) return "malformed basicConstraints";
  // Set last, so a refused extension does not leave the flag behind.
  c.basicConstraintsValid = true;
  return std::nullopt;
}

ExtError parseKeyUsage(ByteView v, Certificate& c) {
  auto bits = der::single(v, der::kBitString);
  // The first octet counts the unused bits at the end, 0 to 7. With no octets following there are
  // no bits to be unused, so the count must be 0.
  if (!bits || bits->empty() || (*bits)[0] > 7 || (bits->size() == 1 && (*bits)[0] != 0)) return "malformed keyUsage";
  uint32_t u = 0;
  // DER numbers bits from the top of the first octet, the result from its lowest bit. Content 01
  // 06 has bits 5 and 6 set (keyCertSign and cRLSign) and gives 0x20 | 0x40 = 0x60. Two octets
  // hold the nine defined usages; later ones are ignored.
  for (size_t i = 1; i < bits->size() && i <= 2; i++)
    for (int b = 0; b < 8; b++)
      if ((*bits)[i] & (0x80 >> b)) u |= 1u << ((i - 1) * 8 + static_cast<size_t>(b));
  c.hasKeyUsage = true;
  c.keyUsage = u;
  return std::nullopt;
}

ExtError parseExtKeyUsage(ByteView v, Certificate& c) {
  auto body = der::single(v, der::kSequence);
  if (!body) return "extKeyUsage is not a sequence";
  der::Reader r(*body);
  while (!r.empty()) {
    auto e = r.expect(der::kOID);
    auto text = e ? der::oidText(e->content) : std::nullopt;
    if (!text) return "malformed extKeyUsage";
    c.extKeyUsages.push_back(*text);
  }
  // The standard demands at least one purpose. An accepted empty list would look the same as a
  // missing extension.
  if (c.extKeyUsages.empty()) return "empty extKeyUsage";
  return std::nullopt;
}

ExtError parseSKI(ByteView v, Certificate& c) {
  auto id = der::single(v, der::kOctetString);
  if (!id) return "malformed subjectKeyIdentifier";
  c.subjectKeyId.assign(id->begin(), id->end());
  return std::nullopt;
}

ExtError parseAKI(ByteView v, Certificate& c) {
  auto body = der::single(v, der::kSequence);
  if (!body) return "authorityKeyIdentifier is not a sequence";
  der::Reader r(*body);
  if (auto id = r.optional(der::kContext | 0)) c.authorityKeyId.assign(id->content.begin(), id->content.end());
  // Issuer name and serial number are read past and dropped, so that the check below fails on
  // unexpected elements alone. An extension without a key ID is accepted and leaves authorityKeyId
  // unchanged.
  r.optional(der::kContextCons | 1);
  r.optional(der::kContext | 2);
  if (!r.empty()) return "malformed authorityKeyIdentifier";
  return std::nullopt;
}

struct ExtHandler {
  std::string_view oid;
  ExtError (*parse)(ByteView, Certificate&);
};
// Being listed here is what makes an extension count as handled. A new entry therefore also keeps
// its OID out of unhandledCriticalExtensions, so its parser has to store whatever callers need to
// enforce.
constexpr ExtHandler kExtHandlers[] = {
    {oids::kExtSubjectAltName, parseSAN}, {oids::kExtBasicConstraints, parseBasicConstraints},
    {oids::kExtKeyUsage, parseKeyUsage},  {oids::kExtExtKeyUsage, parseExtKeyUsage},
    {oids::kExtSubjectKeyId, parseSKI},   {oids::kExtAuthorityKeyId, parseAKI},
};

ExtError parseExtensions(ByteView explicitBody, Certificate& c) {
  auto seq = der::single(explicitBody, der::kSequence);
  if (!seq) return "extensions are not a sequence";
  der::Reader r(*seq);
  std::vector<std::string> seen;
  while (!r.empty()) {
    auto ext = r.expect(der::kSequence);
    if (!ext) return "malformed extension";
    der::Reader er(ext->content);
    auto oidEl = er.expect(der::kOID);
    // An absent critical flag means false.
    auto critEl = er.optional(der::kBoolean);
    auto value = er.expect(der::kOctetString);
    auto oid = oidEl ? der::oidText(oidEl->content) : std::nullopt;
    if (!oid || !value || !er.empty() || (critEl && critEl->content.size() != 1)) return "malformed extension";
    // Refusing repeats matters because the parsers append to or overwrite fields of c: a second
    // subjectAltName would add names, a second keyUsage would replace the first.
    if (std::find(seen.begin(), seen.end(), *oid) != seen.end()) return "duplicate extension " + *oid;
    seen.push_back(*oid);
    bool critical = critEl && critEl->content[0] != 0;
    bool handled = false;
    for (const auto& h : kExtHandlers) {
      if (h.oid != *oid) continue;
      if (ExtError err = h.parse(value->content, c)) return err;
      handled = true;
    }
    // An unknown critical extension does not fail the parse; it is recorded for whoever verifies
    // the certificate. Unknown non-critical ones are dropped.
    if (critical && !handled) c.unhandledCriticalExtensions.push_back(*oid);
  }
  return std::nullopt;
}

}  // namespace

base::Result<CertPtr> ParseCertificate(ByteView in) {
  // Gives the failures found here one prefix, so callers can tell the stage from the message.
  auto bad = [](std::string_view why) { return Fail(Errorf("pki: parse certificate: {}", why)); };
  auto body = der::single(in, der::kSequence);
  if (!body || !der::wellFormed(in)) return bad("not a DER certificate");

  auto c = std::make_shared<Certificate>();
  // The certificate keeps its own copies of the input and of the pieces below, so in may go away
  // after the call.
  c->der.assign(in.begin(), in.end());
  der::Reader r(*body);
  auto tbs = r.expect(der::kSequence);
  auto sigAlgEl = r.expect(der::kSequence);
  auto sigBits = r.expect(der::kBitString);
  if (!tbs || !sigAlgEl || !sigBits || !r.empty()) return bad("not a certificate sequence");
  auto sigAlg = der::algorithm(*sigAlgEl);
  auto sig = der::bitStringOctets(sigBits->content);
  if (!sigAlg || !sig) return bad("malformed signature");
  // Kept with tag and length, exactly as received, because the signature is computed over these
  // octets.
  c->rawTBS.assign(tbs->full.begin(), tbs->full.end());
  c->signatureAlgorithmOID = sigAlg->oid;
  c->signatureAlgorithmParams.assign(sigAlg->params.begin(), sigAlg->params.end());
  c->signature.assign(sig->begin(), sig->end());

  der::Reader t(tbs->content);
  // The field is left out for version 1 and otherwise holds the version minus one: 2 means version
  // 3, and anything above is refused.
  int version = 1;
  if (auto v = t.optional(der::kContextCons | 0)) {
    auto n = der::single(v->content, der::kInteger);
    auto vn = n ? der::smallInt(*n) : std::nullopt;
    if (!vn || *vn > 2) return bad("unknown version");
    version = *vn + 1;
  }
  auto serial = t.expect(der::kInteger);
  auto innerAlg = t.expect(der::kSequence);
  auto issuer = t.expect(der::kSequence);
  auto validity = t.expect(der::kSequence);
  auto subject = t.expect(der::kSequence);
  auto spki = t.expect(der::kSequence);
  if (!serial || !innerAlg || !issuer || !validity || !subject || !spki) return bad("malformed tbsCertificate");
  // The outer algorithm is not covered by the signature, the inner one is. Comparing the complete
  // encodings, parameters included, ties the outer one to signed data.
  if (!std::equal(innerAlg->full.begin(), innerAlg->full.end(), sigAlgEl->full.begin(), sigAlgEl->full.end()))
    return bad("signature algorithms of the certificate and its body differ");
  if (!validName(issuer->content) || !validName(subject->content)) return bad("malformed name");
  if (!validValidity(validity->content)) return bad("malformed validity");
  c->serial.assign(serial->content.begin(), serial->content.end());
  // Names are kept as complete encodings because FindBySubject compares them octet by octet.
  c->rawIssuer.assign(issuer->full.begin(), issuer->full.end());
  c->rawSubject.assign(subject->full.begin(), subject->full.end());
  t.optional(der::kContext | 1);  // issuerUniqueID
  t.optional(der::kContext | 2);  // subjectUniqueID
  if (auto exts = t.optional(der::kContextCons | 3)) {
    // The standard introduced extensions with version 3, so their presence contradicts a lower
    // number.
    if (version != 3) return bad("extensions in a certificate before version 3");
    if (ExtError err = parseExtensions(exts->content, *c)) return bad(*err);
  }
  if (!t.empty()) return bad("trailing data in tbsCertificate");

  auto pub = ParsePublicKey(spki->full);
  if (!pub) return Fail(Errorf("pki: parse certificate: {}", base::wrap(pub.error())));
  c->publicKey = std::move(*pub);

  // libksba reads the whole structure again only once ours has accepted it: it reports
  // malformed input on standard error, and some of its error paths leak.
  KsbaCert kc;
  if (gpg_error_t err = ksba_cert_new(&kc.c)) return bad(gpg_strerror(err));
  if (gpg_error_t err = ksba_cert_init_from_mem(kc.c, in.data(), in.size())) return bad(gpg_strerror(err));
  ksba_isotime_t nb, na;
  // Index 0 asks for notBefore, 1 for notAfter.
  if (ksba_cert_get_validity(kc.c, 0, nb) || ksba_cert_get_validity(kc.c, 1, na)) return bad("malformed validity");
  auto notBefore = fromIsotime(nb), notAfter = fromIsotime(na);
  // Catches dates that had the right form in validValidity but do not exist.
  if (!notBefore || !notAfter) return bad("malformed validity");
  c->notBefore = *notBefore;
  c->notAfter = *notAfter;
  c->issuerText = takeKsbaString(ksba_cert_get_issuer(kc.c, 0));
  c->subjectText = takeKsbaString(ksba_cert_get_subject(kc.c, 0));
  return CertPtr(std::move(c));
}

base::Result<std::vector<CertPtr>> ParseCertificates(ByteView in) {
  bool bad = false;
  // Three outcomes: bad set for broken PEM, no value when the input is not PEM, or the list of
  // blocks. bad has to be tested first, or broken PEM could be parsed as DER and yield a
  // misleading error.
  auto blocks = der::pemBlocks(in, bad);
  if (bad) return Fail(base::Error::New("pki: malformed PEM"));
  std::vector<CertPtr> out;
  if (!blocks) {
    auto c = ParseCertificate(in);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
    return out;
  }
  for (const der::PemBlock& b : *blocks) {
    // Other blocks, such as a private key in the same file, are skipped; a file with nothing else
    // ends in the error below.
    if (b.label != "CERTIFICATE") continue;
    auto c = ParseCertificate(b.data);
    // One bad certificate fails the whole input, unlike in SystemCertPool.
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  if (out.empty()) return Fail(base::Error::New("pki: no certificate found"));
  return out;
}

base::Result<std::vector<CertPtr>> LoadCertificateFile(const std::filesystem::path& p) {
  auto text = base::ReadFile(p);
  if (!text) return Fail(text.error());
  auto certs = ParseCertificates(ByteView(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
  // Parse errors do not know the file, so the path is put in front.
  if (!certs) return Fail(Errorf("{}: {}", base::PathToUTF8(p), base::wrap(certs.error())));
  return certs;
}

void CertPool::Add(CertPtr c) {
  // Null and already present certificates are ignored, so Add can be called without checking
  // first.
  if (!c || Contains(*c)) return;
  certs_.push_back(std::move(c));
}

// Returns a list because several certificates can carry the same subject, for example after a CA
// renews its key. No match gives an empty list.
std::vector<CertPtr> CertPool::FindBySubject(ByteView subject) const {
  std::vector<CertPtr> out;
  for (const CertPtr& c : certs_)
    if (std::equal(c->rawSubject.begin(), c->rawSubject.end(), subject.begin(), subject.end())) out.push_back(c);
  return out;
}

bool CertPool::Contains(const Certificate& c) const {
  for (const CertPtr& x : certs_)
    if (x->der == c.der) return true;
  return false;
}

base::Result<CertPool> LoadCertPoolFile(const std::filesystem::path& p) {
  auto certs = LoadCertificateFile(p);
  if (!certs) return Fail(certs.error());
  CertPool pool;
  for (CertPtr& c : *certs) pool.Add(std::move(c));
  return pool;
}

base::Result<std::shared_ptr<const CertPool>> SystemCertPool() {
  static std::mutex mu;
  static std::shared_ptr<const CertPool> cached;
  // Held during loading too, so simultaneous first callers wait for one load instead of each doing
  // their own.
  std::lock_guard lock(mu);
  if (cached) return cached;
  auto ders = systemRootDERs();
  if (!ders) return Fail(ders.error());
  auto pool = std::make_shared<CertPool>();
  // A root that our parser refuses is left out rather than failing the whole store.
  for (const Bytes& d : *ders)
    if (auto c = ParseCertificate(d)) pool->Add(std::move(*c));
  // Failures are not cached, so the next call tries again. A successful pool is kept for the life
  // of the process, and later changes to the system store go unnoticed.
  if (pool->empty()) return Fail(base::Error::New("pki: the system trust store holds no usable certificate"));
  cached = std::move(pool);
  return cached;
}

}  // namespace kestrune::pki
