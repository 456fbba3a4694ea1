// Certificate signatures, chain verification and the identity and usage checks.
#include <algorithm>
#include <map>

#include "base/printf.h"
#include "engine/internal/pki/der.h"
#include "engine/internal/pki/oids.h"
#include "engine/internal/pki/pki.h"

namespace kestrune::pki {

using base::Errorf;
using base::Fail;

const base::Error ErrExpired = base::Error::New("pki: certificate expired");
const base::Error ErrNotYetValid = base::Error::New("pki: certificate not yet valid");
const base::Error ErrUnknownAuthority = base::Error::New("pki: certificate signed by unknown authority");
const base::Error ErrNotCA = base::Error::New("pki: issuer is not a CA");
const base::Error ErrPathLen = base::Error::New("pki: path length exceeded");
const base::Error ErrBadSignature = base::Error::New("pki: signature does not verify");
const base::Error ErrUnhandledCritical = base::Error::New("pki: unhandled critical extension");
const base::Error ErrNoCertSign = base::Error::New("pki: issuer key usage lacks keyCertSign");
const base::Error ErrChainTooLong = base::Error::New("pki: chain too long");
const base::Error ErrTooManySignatureChecks = base::Error::New("pki: too many signature checks building the chain");

namespace {

// SHA-1 has no entry, so PSS parameters that name it are refused like an unknown OID.
std::optional<Hash> hashOfOID(std::string_view oid) {
  if (oid == oids::kSHA256) return Hash::SHA256;
  if (oid == oids::kSHA384) return Hash::SHA384;
  if (oid == oids::kSHA512) return Hash::SHA512;
  return std::nullopt;
}

// A hash AlgorithmIdentifier with absent or NULL parameters.
std::optional<Hash> hashAlgorithm(ByteView explicitBody) {
  // The tagged field must hold exactly one SEQUENCE; trailing octets make r.empty() false and the
  // parameters are refused.
  der::Reader r(explicitBody);
  auto el = r.expect(der::kSequence);
  if (!el || !r.empty()) return std::nullopt;
  auto alg = der::algorithm(*el);
  if (!alg) return std::nullopt;
  static const uint8_t kNullParams[] = {der::kNull, 0};
  if (!alg->params.empty() &&
      !std::equal(alg->params.begin(), alg->params.end(), std::begin(kNullParams), std::end(kNullParams)))
    return std::nullopt;
  return hashOfOID(alg->oid);
}

// One hash is enough because pssParams refuses parameters whose message hash and MGF1 hash differ.
struct PSSParams {
  Hash hash;
  int saltLen;
};

// RSASSA-PSS-params with SHA-2 for both the message and MGF1, trailer field 1.
std::optional<PSSParams> pssParams(ByteView params) {
  auto body = der::single(params, der::kSequence);
  if (!body) return std::nullopt;
  der::Reader r(*body);
  auto h = r.expect(der::kContextCons | 0);  // the SHA-1 default is refused
  auto mgf = r.expect(der::kContextCons | 1);
  if (!h || !mgf) return std::nullopt;
  auto hash = hashAlgorithm(h->content);
  auto mgfSeq = der::single(mgf->content, der::kSequence);
  if (!hash || !mgfSeq) return std::nullopt;
  der::Reader mr(*mgfSeq);
  auto mgfOID = mr.expect(der::kOID);
  auto mgfHash = mr.next();
  if (!mgfOID || !mgfHash || !mr.empty() || der::oidText(mgfOID->content) != oids::kMGF1) return std::nullopt;
  // Compares two optionals: an unreadable MGF1 hash is nullopt, which never equals the engaged
  // `hash`, so it is refused along with a differing one.
  if (hashAlgorithm(mgfHash->full) != hash) return std::nullopt;
  // 20 is the standard's default salt length and stays in force when field [2] is absent.
  PSSParams p{*hash, 20};
  if (auto salt = r.optional(der::kContextCons | 2)) {
    auto n = der::single(salt->content, der::kInteger);
    auto v = n ? der::smallInt(*n) : std::nullopt;
    if (!v) return std::nullopt;
    p.saltLen = *v;
  }
  // An absent trailer passes. A present one must be the INTEGER 1; an unreadable number is
  // nullopt, which also differs from 1.
  if (auto trailer = r.optional(der::kContextCons | 3)) {
    auto n = der::single(trailer->content, der::kInteger);
    if (!n || der::smallInt(*n) != 1) return std::nullopt;
  }
  if (!r.empty()) return std::nullopt;
  return p;
}

// Floor, not truncation, keeps times before 1970 right: one second before the epoch falls on day
// -1 with 86399 seconds left, giving 1969-12-31 23:59:59.
std::string timeText(Time t) {
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd(days);
  std::chrono::hh_mm_ss hms(t - days);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::string who(const Certificate& c) {
  return c.subjectText.empty() ? std::string("(empty subject)") : c.subjectText;
}

// The checks every certificate of a chain passes on its own.
base::Error checkOwn(const Certificate& c, Time now) {
  // Both ends of the validity period are inclusive: a `now` equal to notBefore or notAfter passes.
  if (now < c.notBefore)
    return Errorf("{}: {} (not before {})", base::wrap(ErrNotYetValid), who(c), timeText(c.notBefore));
  if (now > c.notAfter) return Errorf("{}: {} (not after {})", base::wrap(ErrExpired), who(c), timeText(c.notAfter));
  if (!c.unhandledCriticalExtensions.empty())
    return Errorf("{} {} in {}", base::wrap(ErrUnhandledCritical), oids::name(c.unhandledCriticalExtensions[0]),
                  who(c));
  return {};
}

// The checks on a certificate that issues the one below it; `below` is the number of
// intermediate certificates between it and the leaf.
base::Error checkIssuer(const Certificate& issuer, size_t below) {
  if (!issuer.basicConstraintsValid || !issuer.isCA) return Errorf("{}: {}", base::wrap(ErrNotCA), who(issuer));
  // An issuer without the key usage extension passes; the bit is demanded only when the extension
  // is there.
  if (issuer.hasKeyUsage && !(issuer.keyUsage & kKeyUsageKeyCertSign))
    return Errorf("{}: {}", base::wrap(ErrNoCertSign), who(issuer));
  // With leaf and one intermediate already in the chain, `below` is 1, so a candidate with
  // maxPathLen 0 is refused and one with maxPathLen 1 passes.
  if (issuer.maxPathLen >= 0 && below > static_cast<size_t>(issuer.maxPathLen))
    return Errorf("{}: {} allows {} intermediate(s) below it, the chain has {}", base::wrap(ErrPathLen), who(issuer),
                  issuer.maxPathLen, below);
  return {};
}

bool sameBytes(const Bytes& a, const Bytes& b) {
  return a == b;
}

// State of one depth-first search, shared by all levels of extend. VerifyChain initialises it by
// position, so a new or moved field must be matched there. It only refers to the intermediates and
// the pool, which must outlive it.
struct Search {
  std::span<const CertPtr> intermediates;
  const CertPool& roots;
  Time now;
  // The failure to report if no path succeeds; empty until the first one.
  base::Error best;
  size_t bestDepth = 0;
  VerifyStats stats;
  // Signature verdicts by (certificate, issuer), so that no signature is verified twice.
  std::map<std::pair<const Certificate*, const Certificate*>, base::Error> verdicts;
  bool exhausted = false;  // the budget ran out: the search ends without a verdict

  void fail(base::Error err, size_t depth) {
    // Deeper failures win, and on a tie the later one does: depths 2, 3, 2 keep the error from 3,
    // while 3 followed by 3 keeps the second.
    if (!best || depth >= bestDepth) {
      best = std::move(err);
      bestDepth = depth;
    }
  }

  // Candidates for the issuer of c: roots first, then intermediates; within each, those
  // whose key id matches c's authority key id first and those that contradict it last.
  std::vector<std::pair<CertPtr, bool>> candidates(const Certificate& c) const {
    std::vector<std::pair<CertPtr, bool>> out;
    for (const CertPtr& r : roots.FindBySubject(c.rawIssuer)) out.emplace_back(r, true);
    for (const CertPtr& i : intermediates)
      if (i && i->rawSubject == c.rawIssuer) out.emplace_back(i, false);
    // 0 is a match, 1 means either side lacks a key id, 2 is a contradiction. A contradiction only
    // lowers the order and does not exclude the candidate; the signature decides.
    auto rank = [&](const Certificate& x) {
      if (c.authorityKeyId.empty() || x.subjectKeyId.empty()) return 1;
      return sameBytes(c.authorityKeyId, x.subjectKeyId) ? 0 : 2;
    };
    // The root flag is compared before the rank, so a root with a contradicting key id still
    // precedes an intermediate with a matching one. The stable sort keeps the pool's or the
    // caller's order among equals.
    std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second;
      return rank(*a.first) < rank(*b.first);
    });
    return out;
  }

  // Whether issuer's key signed c. Every call counts against the budget, a remembered
  // verdict too: the budget bounds the search as a whole, not only its cryptography.
  base::Error signedBy(const Certificate& c, const Certificate& issuer) {
    stats.issuerChecks++;
    // The key is a pair of addresses, which stay valid while the caller holds the leaf, the
    // intermediates and the pool. The same DER in two objects therefore makes two different pairs.
    auto key = std::make_pair(&c, &issuer);
    if (auto it = verdicts.find(key); it != verdicts.end()) return it->second;
    stats.signatureChecks++;
    base::Error err = c.CheckSignatureFrom(issuer.publicKey);
    // Failures are remembered as well as successes, so a bad pair met on another path costs no
    // second verification.
    verdicts.emplace(key, err);
    return err;
  }

  // Extends chain (its last element already checked on its own) towards a root.
  std::optional<std::vector<CertPtr>> extend(std::vector<CertPtr>& chain) {
    // Refers to the certificate itself, not to the vector's element, so it survives the
    // reallocation push_back may cause below.
    const Certificate& cur = *chain.back();
    auto cands = candidates(cur);
    if (cands.empty()) {
      fail(Errorf("{}: no issuer \"{}\" for {}", base::wrap(ErrUnknownAuthority), cur.issuerText, who(cur)),
           chain.size());
      return std::nullopt;
    }
    for (const auto& entry : cands) {
      // A deeper level may have used up the budget since the last round; this unwinds every level
      // without trying further candidates.
      if (exhausted) return std::nullopt;
      const CertPtr& cand = entry.first;
      bool isRoot = entry.second;
      // Compares DER rather than pointers, so a certificate supplied twice, as leaf and
      // intermediate for example, cannot enter the chain again.
      bool loop = std::any_of(chain.begin(), chain.end(), [&](const CertPtr& x) { return x->der == cand->der; });
      if (loop) continue;
      // The candidate is counted too: a chain of 7 may grow to 8, while a chain of 8 has its next
      // candidate refused.
      if (chain.size() + 1 > static_cast<size_t>(kMaxChainDepth)) {
        fail(Errorf("{}: more than {} certificates", base::wrap(ErrChainTooLong), kMaxChainDepth), chain.size() + 1);
        continue;
      }
      // The inexpensive checks come first, so a candidate they refuse uses none of the signature
      // budget. Roots go through them as well. The chain's size less one leaves out the leaf,
      // giving the number of intermediates below the candidate.
      base::Error err = checkOwn(*cand, now);
      if (!err) err = checkIssuer(*cand, chain.size() - 1);
      if (!err) {
        // Equality suffices because signedBy, called right after this test, raises the count by
        // one. The hundredth check is still made; the search stops only when it needs another.
        if (stats.issuerChecks == kMaxSignatureChecks) {
          exhausted = true;
          return std::nullopt;
        }
        if (base::Error sigErr = signedBy(cur, *cand))
          err = Errorf("{} (signed by {})", base::wrap(sigErr), who(*cand));
      }
      if (err) {
        fail(std::move(err), chain.size() + 1);
        continue;
      }
      chain.push_back(cand);
      if (isRoot) return chain;
      // On success the chain is returned with the candidate in place. Otherwise the pop below
      // restores it, so the next candidate starts from the same path.
      if (auto done = extend(chain)) return done;
      chain.pop_back();
    }
    // Reached with no recorded error when every candidate was skipped as a loop, as for a
    // self-signed leaf whose only candidate is itself.
    if (!best) fail(Errorf("{}: no issuer for {}", base::wrap(ErrUnknownAuthority), who(cur)), chain.size());
    return std::nullopt;
  }
};

}  // namespace

// Selects the scheme by signature OID, then checks the parameters, then the issuer key's kind, and
// only then verifies over rawTBS, the exact signed octets. A key of the wrong kind wraps
// ErrBadSignature; unexpected parameters and unknown algorithms give plain errors without that
// sentinel.
base::Error Certificate::CheckSignatureFrom(const PublicKey& key) const {
  const std::string& oid = signatureAlgorithmOID;
  auto mismatch = [&](std::string_view alg) {
    return Errorf("{}: {} signature but the issuer key is {}", base::wrap(ErrBadSignature), alg, key.TypeName());
  };
  static const uint8_t kNullParams[] = {der::kNull, 0};
  bool noParams = signatureAlgorithmParams.empty();
  bool nullParams = noParams || std::equal(signatureAlgorithmParams.begin(), signatureAlgorithmParams.end(),
                                           std::begin(kNullParams), std::end(kNullParams));
  struct Row {
    std::string_view oid;
    KeyKind kind;
    Hash hash;
    std::string_view name;
  };
  static constexpr Row kRows[] = {
      {oids::kSHA256WithRSA, KeyKind::RSA, Hash::SHA256, "sha256WithRSAEncryption"},
      {oids::kSHA384WithRSA, KeyKind::RSA, Hash::SHA384, "sha384WithRSAEncryption"},
      {oids::kSHA512WithRSA, KeyKind::RSA, Hash::SHA512, "sha512WithRSAEncryption"},
      {oids::kECDSAWithSHA256, KeyKind::ECDSA, Hash::SHA256, "ecdsa-with-SHA256"},
      {oids::kECDSAWithSHA384, KeyKind::ECDSA, Hash::SHA384, "ecdsa-with-SHA384"},
      {oids::kECDSAWithSHA512, KeyKind::ECDSA, Hash::SHA512, "ecdsa-with-SHA512"},
  };
  for (const Row& row : kRows) {
    if (oid != row.oid) continue;
    // RSA rows accept absent or NULL parameters, ECDSA rows only absent ones.
    if (row.kind == KeyKind::RSA ? !nullParams : !noParams)
      return Errorf("pki: {} with unexpected parameters", row.name);
    if (key.kind != row.kind) return mismatch(row.name);
    return key.VerifyDigest(row.hash, Digest(row.hash, rawTBS), signature);
  }
  if (oid == oids::kRSAPSS) {
    auto p = pssParams(signatureAlgorithmParams);
    if (!p) return base::Error::New("pki: unsupported RSASSA-PSS parameters");
    if (key.kind != KeyKind::RSA) return mismatch("RSASSA-PSS");
    return key.VerifyPSS(p->hash, Digest(p->hash, rawTBS), signature, p->saltLen);
  }
  static constexpr std::pair<std::string_view, MLDSAParamSet> kMLDSARows[] = {
      {oids::kMLDSA44, MLDSAParamSet::MLDSA44},
      {oids::kMLDSA65, MLDSAParamSet::MLDSA65},
      {oids::kMLDSA87, MLDSAParamSet::MLDSA87},
  };
  for (const auto& [mOID, set] : kMLDSARows) {
    if (oid != mOID) continue;
    if (!noParams) return Errorf("pki: {} with parameters", MLDSAName(set));
    if (key.kind != KeyKind::MLDSA || key.mldsa != set) return mismatch(MLDSAName(set));
    // ML-DSA takes the message itself rather than a digest, here with an empty context string.
    return key.VerifyMLDSA(rawTBS, {}, signature);
  }
  return Errorf("pki: unsupported signature algorithm {}", oids::name(oid));
}

base::Result<std::vector<CertPtr>> VerifyChain(const CertPtr& leaf, std::span<const CertPtr> intermediates,
                                               const CertPool& roots, Time now, VerifyStats* stats) {
  if (!leaf) return Fail(base::Error::New("pki: no certificate to verify"));
  // Runs before the pool lookup, so an expired leaf fails even when it is itself in the pool.
  if (base::Error err = checkOwn(*leaf, now)) return Fail(err);
  std::vector<CertPtr> chain{leaf};
  // A leaf found in the pool is a complete chain of one, with no signature checked. This return
  // and the two above leave `stats` untouched.
  if (roots.Contains(*leaf)) return chain;
  Search s{intermediates, roots, now, {}, 0, {}, {}, false};
  auto done = s.extend(chain);
  // Copied before the outcome is examined, so a failed search reports its cost too.
  if (stats) *stats = s.stats;
  if (done) return std::move(*done);
  // Tested before `best`, which may hold an error from an earlier path. When the budget is not
  // exhausted, a failed extend has always set `best`.
  if (s.exhausted)
    return Fail(
        Errorf("{}: gave up after {} for {}", base::wrap(ErrTooManySignatureChecks), kMaxSignatureChecks, who(*leaf)));
  return Fail(s.best);
}

base::Error CertMatchesID(const Certificate& cert, uint8_t idType, ByteView id) {
  switch (idType) {
    case kIDIPv4Addr:
    case kIDIPv6Addr: {
      // Stays invalid when the length does not fit the type, for instance 4 octets sent as IPv6;
      // the comparison is then skipped and the error below is returned.
      base::IPAddr want;
      if (idType == kIDIPv4Addr && id.size() == 4) {
        want = base::IPAddr::From4({id[0], id[1], id[2], id[3]});
      } else if (idType == kIDIPv6Addr && id.size() == 16) {
        std::array<uint8_t, 16> a;
        std::copy(id.begin(), id.end(), a.begin());
        want = base::IPAddr::From16(a);
      }
      if (want.valid()) {
        for (const base::IPAddr& ip : cert.ipAddresses)
          if (ip.Unmap() == want.Unmap()) return {};
      }
      return Errorf("ike: certificate has no IP SAN matching {}", want.String());
    }
    case kIDFQDN: {
      // The view carries its length, so a zero octet inside the identity takes part in the
      // comparison instead of ending it.
      std::string_view name(reinterpret_cast<const char*>(id.data()), id.size());
      for (const std::string& d : cert.dnsNames)
        if (d == name) return {};
      return Errorf("ike: certificate has no DNS SAN matching {}", base::Quote(name));
    }
    case kIDRFC822Addr: {
      std::string_view mail(reinterpret_cast<const char*>(id.data()), id.size());
      for (const std::string& m : cert.emailAddresses)
        if (m == mail) return {};
      return Errorf("ike: certificate has no email SAN matching {}", base::Quote(mail));
    }
    case kIDDERASN1DN:
      // The four-iterator form also compares lengths, so a mere prefix of the subject does not
      // match. Equivalent names encoded differently do not match either.
      if (std::equal(cert.rawSubject.begin(), cert.rawSubject.end(), id.begin(), id.end())) return {};
      return base::Error::New("ike: certificate subject does not match the DER-DN identity");
    default: break;
  }
  return Errorf("ike: identity type {} cannot be checked against a certificate", idType);
}

base::Error RequireServerUsage(const Certificate& cert) {
  // An empty list means no restriction. Otherwise one accepted entry is enough: clientAuth with
  // ipsecIKE passes, clientAuth alone does not.
  if (cert.extKeyUsages.empty()) return {};
  for (const std::string& u : cert.extKeyUsages)
    if (u == kOIDExtKeyUsageAny || u == kOIDExtKeyUsageServerAuth || u == kOIDExtKeyUsageIPsecIKE) return {};
  return base::Error::New("ike: server certificate's extended key usage does not permit server use");
}

}  // namespace kestrune::pki
