// Chain verification over certificates the input describes (see chain_input.h) and this
// target makes: four names, four RSA keys, signatures that verify whenever the signing key
// is the issuer's. Whatever the graph (loops, cross-signed pairs, crowds of CAs under one
// name and one key), the search stays within its signature budget and either fails with
// one of its sentinels or returns a chain that is one: leaf first, a root last, each
// certificate issued and signed by the next, none twice.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "engine/internal/cryptoutil/gcry.h"
#include "engine/internal/pki/pki.h"
#include "fuzz/payload/fuzz_check.h"
#include "fuzz/pki/chain_input.h"

using namespace kestrune;
using namespace kestrune::pki;
namespace chain = kestrune::fuzz::chain;
namespace gcry = kestrune::cryptoutil::gcry;

namespace {

// 2030-06-01, inside the validity of every certificate made without kExpired or kNotYetValid.
const Time kNow{std::chrono::seconds(1906502400)};

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// sha256WithRSAEncryption, NULL parameters.
const Bytes kSHA256WithRSA =
    tlv(0x30, cat({tlv(0x06, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b}), tlv(0x05, {})}));

Bytes octets(const gcry::Mpi& m) {
  size_t n = 0;
  gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m.m);
  Bytes out(n);
  gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), n, &n, m.m);
  return out;
}

Bytes integer(const gcry::Mpi& m) {
  Bytes c = octets(m);
  if (c.empty() || c[0] & 0x80) c.insert(c.begin(), 0);
  return tlv(0x02, c);
}

// The first prime from 512 bits of `fill` upwards whose p - 1 is prime to e.
gcry::Mpi prime(uint8_t fill, const gcry::Mpi& e) {
  Bytes start(64, fill);
  start[0] |= 0xc0;
  start.back() |= 1;
  gcry::Mpi p, pm1(gcry_mpi_new(0)), g(gcry_mpi_new(0));
  gcry_mpi_scan(&p.m, GCRYMPI_FMT_USG, start.data(), start.size(), nullptr);
  for (;; gcry_mpi_add_ui(p.m, p.m, 2)) {
    gcry_mpi_sub_ui(pm1.m, p.m, 1);
    if (gcry_mpi_gcd(g.m, pm1.m, e.m) && gcry_prime_check(p.m, 0) == 0) return p;
  }
}

// Four RSA-1024 keys of primes found from fixed starting points, so that every run makes
// the same keys. RSA because libgcrypt (not instrumented) verifies it in microseconds.
const PrivateKey& key(uint8_t i) {
  static const std::vector<PrivateKeyPtr> keys = [] {
    cryptoutil::gcry::ensureInit();
    std::vector<PrivateKeyPtr> out;
    for (uint8_t k = 0; k < 4; k++) {
      gcry::Mpi e(gcry_mpi_set_ui(nullptr, 65537));
      gcry::Mpi p = prime(static_cast<uint8_t>(0x11 * (2 * k + 1)), e),
                q = prime(static_cast<uint8_t>(0x11 * (2 * k + 2)), e);
      gcry::Mpi n(gcry_mpi_new(0)), phi(gcry_mpi_new(0)), pm1(gcry_mpi_new(0)), qm1(gcry_mpi_new(0)),
          d(gcry_mpi_new(0)), dp(gcry_mpi_new(0)), dq(gcry_mpi_new(0)), qinv(gcry_mpi_new(0));
      gcry_mpi_mul(n.m, p.m, q.m);
      gcry_mpi_sub_ui(pm1.m, p.m, 1);
      gcry_mpi_sub_ui(qm1.m, q.m, 1);
      gcry_mpi_mul(phi.m, pm1.m, qm1.m);
      gcry_mpi_invm(d.m, e.m, phi.m);
      gcry_mpi_mod(dp.m, d.m, pm1.m);
      gcry_mpi_mod(dq.m, d.m, qm1.m);
      gcry_mpi_invm(qinv.m, q.m, p.m);
      Bytes pkcs1 = tlv(0x30, cat({tlv(0x02, {0}), integer(n), integer(e), integer(d), integer(p), integer(q),
                                   integer(dp), integer(dq), integer(qinv)}));
      auto parsed = ParsePrivateKey(pkcs1);
      FUZZ_CHECK(parsed.has_value());
      out.push_back(*parsed);
    }
    return out;
  }();
  return *keys[i];
}

Bytes name(uint8_t n) {
  Bytes cn = tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0c, text("N" + std::to_string(n)))}));
  return tlv(0x30, tlv(0x31, cn));
}

Bytes extension(const Bytes& oid, bool critical, const Bytes& value) {
  return tlv(0x30, cat({tlv(0x06, oid), critical ? tlv(0x01, {0xff}) : Bytes{}, tlv(0x04, value)}));
}

Bytes make(const chain::Spec& s) {
  std::string nb = s.flags & chain::kNotYetValid ? "350101000000Z" : "260101000000Z";
  std::string na = s.flags & chain::kExpired ? "280101000000Z" : "460101000000Z";
  Bytes exts;
  if (s.flags & chain::kCA) {
    Bytes bc = tlv(0x01, {0xff});
    if (int len = (s.flags & chain::kPathLenMask) >> 3) bc = cat({bc, tlv(0x02, {static_cast<uint8_t>(len - 1)})});
    exts = cat({exts, extension({0x55, 0x1d, 0x13}, true, tlv(0x30, bc))});
  }
  if (s.flags & chain::kKeyUsage) {
    uint8_t bits = s.flags & chain::kCertSign ? 0x04 : 0x80;
    exts = cat({exts, extension({0x55, 0x1d, 0x0f}, true, tlv(0x03, {0x00, bits}))});
  }
  if (s.flags & chain::kCritical) {
    exts = cat({exts, extension({0x2b, 0x06, 0x01, 0x04, 0x01, 0x86, 0x8d, 0x1f, 0x01}, true, tlv(0x05, {}))});
  }
  Bytes tbs = tlv(0x30, cat({tlv(0xa0, tlv(0x02, {2})), tlv(0x02, {1, s.serial}), kSHA256WithRSA, name(s.issuer),
                             tlv(0x30, cat({tlv(0x17, text(nb)), tlv(0x17, text(na))})), name(s.subject),
                             key(s.key).Public().spki, exts.empty() ? Bytes{} : tlv(0xa3, tlv(0x30, exts))}));
  auto sig = key(s.signer).SignDigest(Hash::SHA256, Digest(Hash::SHA256, tbs));
  FUZZ_CHECK(sig.has_value());
  Bytes bits{0};
  bits.insert(bits.end(), sig->begin(), sig->end());
  return tlv(0x30, cat({tbs, kSHA256WithRSA, tlv(0x03, bits)}));
}

// Signing is the slow part: each description is made once (while the cache is small).
CertPtr certificate(const chain::Spec& s) {
  static std::map<chain::Spec, CertPtr> made;
  if (auto it = made.find(s); it != made.end()) return it->second;
  auto c = ParseCertificate(make(s));
  FUZZ_CHECK(c.has_value());
  if (made.size() >= 4096) made.clear();
  made.emplace(s, *c);
  return *c;
}

bool known(const base::Error& err) {
  for (const base::Error* e :
       {&ErrExpired, &ErrNotYetValid, &ErrUnknownAuthority, &ErrNotCA, &ErrPathLen, &ErrBadSignature,
        &ErrUnhandledCritical, &ErrNoCertSign, &ErrChainTooLong, &ErrTooManySignatureChecks}) {
    if (errors::Is(err, *e)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = chain::decode(std::span<const uint8_t>(data, size));
  if (!in) return 0;
  CertPtr leaf = certificate(in->leaf);
  CertPool roots;
  for (const chain::Spec& s : in->roots) roots.Add(certificate(s));
  FUZZ_CHECK(!roots.empty());
  std::vector<CertPtr> intermediates;
  for (const chain::Spec& s : in->intermediates) intermediates.push_back(certificate(s));

  VerifyStats stats;
  auto got = VerifyChain(leaf, intermediates, roots, kNow, &stats);
  FUZZ_CHECK(stats.issuerChecks <= kMaxSignatureChecks);
  FUZZ_CHECK(stats.signatureChecks <= stats.issuerChecks);
  if (!got) {
    FUZZ_CHECK(known(got.error()));
    FUZZ_CHECK(!errors::Is(got.error(), ErrTooManySignatureChecks) || stats.issuerChecks == kMaxSignatureChecks);
    return 0;
  }
  const std::vector<CertPtr>& c = *got;
  FUZZ_CHECK(!c.empty() && c.size() <= static_cast<size_t>(kMaxChainDepth));
  FUZZ_CHECK(c.front() == leaf);
  FUZZ_CHECK(roots.Contains(*c.back()));
  for (size_t i = 0; i + 1 < c.size(); i++) {
    FUZZ_CHECK(c[i]->rawIssuer == c[i + 1]->rawSubject);
    FUZZ_CHECK(c[i + 1]->isCA);
    FUZZ_CHECK(c[i]->CheckSignatureFrom(c[i + 1]->publicKey).ok());
    for (size_t j = i + 1; j < c.size(); j++) FUZZ_CHECK(c[i]->der != c[j]->der);
  }
  return 0;
}
