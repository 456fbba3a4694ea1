// Public and private keys and the signatures made with them.
#include <cstring>

#include "base/file.h"
#include "base/private_file.h"
#include "engine/internal/cryptoutil/gcry.h"
#include "engine/internal/cryptoutil/mldsa.h"
#include "engine/internal/pki/der.h"
#include "engine/internal/pki/oids.h"
#include "engine/internal/pki/pki.h"

namespace kestrune::pki {

namespace gcry = cryptoutil::gcry;
using base::Errorf;
using base::Fail;

namespace {

struct CurveInfo {
  Curve curve;
  std::string_view oid;
  const char* gcryName;
  size_t coordLen;  // octets of a coordinate and of the group order
};
constexpr CurveInfo kCurves[] = {
    {Curve::P256, oids::kP256, "NIST P-256", 32},
    {Curve::P384, oids::kP384, "NIST P-384", 48},
    {Curve::P521, oids::kP521, "NIST P-521", 66},
};
const CurveInfo* curveInfo(Curve c) {
  for (const auto& i : kCurves)
    if (i.curve == c) return &i;
  return nullptr;
}

struct MLDSAInfo {
  MLDSAParamSet set;
  std::string_view oid;
  cryptoutil::MLDSAParams params;
};
constexpr MLDSAInfo kMLDSA[] = {
    {MLDSAParamSet::MLDSA44, oids::kMLDSA44, cryptoutil::MLDSAParams::MLDSA44},
    {MLDSAParamSet::MLDSA65, oids::kMLDSA65, cryptoutil::MLDSAParams::MLDSA65},
    {MLDSAParamSet::MLDSA87, oids::kMLDSA87, cryptoutil::MLDSAParams::MLDSA87},
};
const MLDSAInfo* mldsaInfo(MLDSAParamSet s) {
  for (const auto& i : kMLDSA)
    if (i.set == s) return &i;
  return nullptr;
}

int gcryHash(Hash h) {
  switch (h) {
    case Hash::SHA1: return GCRY_MD_SHA1;
    case Hash::SHA256: return GCRY_MD_SHA256;
    case Hash::SHA384: return GCRY_MD_SHA384;
    case Hash::SHA512: return GCRY_MD_SHA512;
  }
  return GCRY_MD_SHA256;
}
const char* gcryHashName(Hash h) {
  switch (h) {
    case Hash::SHA1: return "sha1";
    case Hash::SHA256: return "sha256";
    case Hash::SHA384: return "sha384";
    case Hash::SHA512: return "sha512";
  }
  return "sha256";
}

struct Sexp {
  gcry_sexp_t s = nullptr;
  Sexp() = default;
  Sexp(const Sexp&) = delete;
  Sexp& operator=(const Sexp&) = delete;
  ~Sexp() {
    if (s) gcry_sexp_release(s);
  }
};

// The value of a token of an S-expression ("s", "r") as unsigned octets left-padded to len.
bool sexpValue(gcry_sexp_t from, const char* token, size_t len, Bytes& out) {
  Sexp t;
  t.s = gcry_sexp_find_token(from, token, 0);
  if (!t.s) return false;
  gcry::Mpi m(gcry_sexp_nth_mpi(t.s, 1, GCRYMPI_FMT_USG));
  if (!m.m) return false;
  out.assign(len, 0);
  return gcry::mpiToBytes(m, out);
}

base::Error checkDigest(Hash h, ByteView digest) {
  if (digest.size() != gcry_md_get_algo_dlen(gcryHash(h)))
    return Errorf("pki: {} digest is {} octets, want {}", HashName(h), digest.size(),
                  gcry_md_get_algo_dlen(gcryHash(h)));
  return {};
}

// The digest as the integer ECDSA signs: its leftmost bits, as many as the group order
// has (only P-256 and P-384 ever cut; P-521's order is longer than any digest).
gcry::Mpi ecdsaValue(const CurveInfo& ci, ByteView digest) {
  return gcry::mpiFromBytes(digest.first(std::min(digest.size(), ci.coordLen)));
}

base::Error rsaPublicSexp(const PublicKey& k, Sexp& out) {
  gcry::Mpi n = gcry::mpiFromBytes(k.rsaN), e = gcry::mpiFromBytes(k.rsaE);
  if (gcry_error_t err = gcry_sexp_build(&out.s, nullptr, "(public-key (rsa (n %m) (e %m)))", n.m, e.m))
    return gcry::libError(err);
  return {};
}

base::Error rsaVerify(const PublicKey& k, ByteView sig, gcry_sexp_t data) {
  // The signature is exactly as long as the modulus: no leading zeros dropped or added.
  if (sig.size() != k.rsaN.size())
    return Errorf("{}: RSA signature is {} octets, want {}", base::wrap(ErrBadSignature), sig.size(), k.rsaN.size());
  Sexp key, s;
  if (base::Error err = rsaPublicSexp(k, key)) return err;
  gcry::Mpi sm = gcry::mpiFromBytes(sig);
  if (gcry_error_t err = gcry_sexp_build(&s.s, nullptr, "(sig-val (rsa (s %m)))", sm.m)) return gcry::libError(err);
  if (gcry_error_t err = gcry_pk_verify(s.s, data, key.s)) {
    if (gcry_err_code(err) == GPG_ERR_BAD_SIGNATURE) return ErrBadSignature;
    return Errorf("{}: {}", base::wrap(ErrBadSignature), gcry::libError(err));
  }
  return {};
}

// DER (r, s) with both numbers positive, minimal and below 2^(8*len).
bool decodeECDSASig(ByteView sig, size_t len, Bytes& r, Bytes& s) {
  auto body = der::single(sig, der::kSequence);
  if (!body) return false;
  der::Reader rd(*body);
  auto re = rd.expect(der::kInteger), se = rd.expect(der::kInteger);
  if (!re || !se || !rd.empty()) return false;
  auto ru = der::unsignedInt(re->content), su = der::unsignedInt(se->content);
  if (!ru || !su || ru->empty() || su->empty() || ru->size() > len || su->size() > len) return false;
  r = *ru;
  s = *su;
  return true;
}

Bytes encodeECDSASig(ByteView r, ByteView s) {
  Bytes body;
  der::appendTLV(body, der::kInteger, der::intContent(r));
  der::appendTLV(body, der::kInteger, der::intContent(s));
  Bytes out;
  der::appendTLV(out, der::kSequence, body);
  return out;
}

base::Error wrongKey(const PublicKey& k, std::string_view what) {
  return Errorf("pki: {} needs {}, have {}", what,
                what.starts_with("RSA") ? "an RSA key" : (what.starts_with("ECDSA") ? "an ECDSA key" : "an ML-DSA key"),
                k.TypeName());
}

}  // namespace

std::string_view HashName(Hash h) {
  switch (h) {
    case Hash::SHA1: return "SHA-1";
    case Hash::SHA256: return "SHA-256";
    case Hash::SHA384: return "SHA-384";
    case Hash::SHA512: return "SHA-512";
  }
  return "?";
}

Bytes Digest(Hash h, ByteView data) {
  gcry::ensureInit();
  Bytes out(gcry_md_get_algo_dlen(gcryHash(h)));
  gcry_md_hash_buffer(gcryHash(h), out.data(), data.data(), data.size());
  return out;
}

std::string_view CurveName(Curve c) {
  switch (c) {
    case Curve::P256: return "P-256";
    case Curve::P384: return "P-384";
    case Curve::P521: return "P-521";
    case Curve::None: break;
  }
  return "none";
}

std::string_view MLDSAName(MLDSAParamSet p) {
  switch (p) {
    case MLDSAParamSet::MLDSA44: return "ML-DSA-44";
    case MLDSAParamSet::MLDSA65: return "ML-DSA-65";
    case MLDSAParamSet::MLDSA87: return "ML-DSA-87";
    case MLDSAParamSet::None: break;
  }
  return "none";
}

std::string PublicKey::TypeName() const {
  switch (kind) {
    case KeyKind::RSA: return "RSA";
    case KeyKind::ECDSA: return fmt::format("ECDSA {}", CurveName(curve));
    case KeyKind::MLDSA: return std::string(MLDSAName(mldsa));
    case KeyKind::Unsupported: break;
  }
  return fmt::format("{} (unsupported)", oids::name(algorithmOID));
}

base::Result<PublicKey> ParsePublicKey(ByteView spki) {
  auto bad = [](std::string_view why) { return Fail(Errorf("pki: malformed public key: {}", why)); };
  auto body = der::single(spki, der::kSequence);
  if (!body) return bad("not a SubjectPublicKeyInfo");
  der::Reader r(*body);
  auto algEl = r.expect(der::kSequence);
  auto bits = r.expect(der::kBitString);
  if (!algEl || !bits || !r.empty()) return bad("not a SubjectPublicKeyInfo");
  auto alg = der::algorithm(*algEl);
  if (!alg) return bad("bad algorithm identifier");
  auto keyOctets = der::bitStringOctets(bits->content);
  if (!keyOctets) return bad("key bit string has unused bits");

  PublicKey k;
  k.algorithmOID = alg->oid;
  k.spki.assign(spki.begin(), spki.end());
  if (alg->oid == oids::kRSAEncryption) {
    auto rsa = der::single(*keyOctets, der::kSequence);
    if (!rsa) return bad("RSA key is not a sequence");
    der::Reader kr(*rsa);
    auto n = kr.expect(der::kInteger), e = kr.expect(der::kInteger);
    if (!n || !e || !kr.empty()) return bad("RSA key is not (n, e)");
    auto nu = der::unsignedInt(n->content), eu = der::unsignedInt(e->content);
    if (!nu || !eu || nu->size() < 64 || eu->empty() || eu->size() > 8 || !(eu->back() & 1))
      return bad("RSA modulus or exponent out of range");
    k.kind = KeyKind::RSA;
    k.rsaN = std::move(*nu);
    k.rsaE = std::move(*eu);
    return k;
  }
  if (alg->oid == oids::kECPublicKey) {
    auto curveOID = der::single(alg->params, der::kOID);
    if (!curveOID) return bad("EC key without a named curve");
    auto curve = der::oidText(*curveOID);
    if (!curve) return bad("EC key with a bad curve identifier");
    for (const auto& ci : kCurves) {
      if (*curve != ci.oid) continue;
      if (keyOctets->size() != 1 + 2 * ci.coordLen || (*keyOctets)[0] != 0x04)
        return bad("EC point is not an uncompressed point of its curve");
      k.kind = KeyKind::ECDSA;
      k.curve = ci.curve;
      k.key.assign(keyOctets->begin(), keyOctets->end());
      return k;
    }
    k.algorithmOID = "ECDSA " + oids::name(*curve);
    return k;
  }
  for (const auto& mi : kMLDSA) {
    if (alg->oid != mi.oid) continue;
    if (!alg->params.empty()) return bad("ML-DSA key with parameters");
    if (keyOctets->size() != cryptoutil::MLDSASizesOf(mi.params).publicKey)
      return bad(fmt::format("{} key is {} octets", MLDSAName(mi.set), keyOctets->size()));
    k.kind = KeyKind::MLDSA;
    k.mldsa = mi.set;
    k.key.assign(keyOctets->begin(), keyOctets->end());
    return k;
  }
  return k;
}

base::Error PublicKey::VerifyDigest(Hash h, ByteView digest, ByteView sig) const {
  gcry::ensureInit();
  if (base::Error err = checkDigest(h, digest)) return err;
  if (kind == KeyKind::RSA) {
    Sexp data;
    if (gcry_error_t err = gcry_sexp_build(&data.s, nullptr, "(data (flags pkcs1) (hash %s %b))", gcryHashName(h),
                                           static_cast<int>(digest.size()), digest.data()))
      return gcry::libError(err);
    return rsaVerify(*this, sig, data.s);
  }
  if (kind == KeyKind::ECDSA) {
    const CurveInfo* ci = curveInfo(curve);
    Bytes r, s;
    if (!decodeECDSASig(sig, ci->coordLen, r, s))
      return Errorf("{}: malformed ECDSA signature", base::wrap(ErrBadSignature));
    Sexp pk, sv, data;
    gcry::Mpi rm = gcry::mpiFromBytes(r), sm = gcry::mpiFromBytes(s), v = ecdsaValue(*ci, digest);
    if (gcry_error_t err = gcry_sexp_build(&pk.s, nullptr, "(public-key (ecc (curve %s) (q %b)))", ci->gcryName,
                                           static_cast<int>(key.size()), key.data()))
      return gcry::libError(err);
    if (gcry_error_t err = gcry_sexp_build(&sv.s, nullptr, "(sig-val (ecdsa (r %m) (s %m)))", rm.m, sm.m))
      return gcry::libError(err);
    if (gcry_error_t err = gcry_sexp_build(&data.s, nullptr, "(data (flags raw) (value %m))", v.m))
      return gcry::libError(err);
    if (gcry_error_t err = gcry_pk_verify(sv.s, data.s, pk.s)) {
      if (gcry_err_code(err) == GPG_ERR_BAD_SIGNATURE) return ErrBadSignature;
      return Errorf("{}: {}", base::wrap(ErrBadSignature), gcry::libError(err));
    }
    return {};
  }
  return Errorf("pki: digest signatures need an RSA or ECDSA key, have {}", TypeName());
}

base::Error PublicKey::VerifyPSS(Hash h, ByteView digest, ByteView sig, int saltLen) const {
  gcry::ensureInit();
  if (kind != KeyKind::RSA) return wrongKey(*this, "RSA-PSS");
  if (base::Error err = checkDigest(h, digest)) return err;
  if (saltLen < 0) return base::Error::New("pki: negative PSS salt length");
  Sexp data;
  if (gcry_error_t err =
          gcry_sexp_build(&data.s, nullptr, "(data (flags pss) (hash %s %b) (salt-length %u))", gcryHashName(h),
                          static_cast<int>(digest.size()), digest.data(), static_cast<unsigned>(saltLen)))
    return gcry::libError(err);
  return rsaVerify(*this, sig, data.s);
}

base::Error PublicKey::VerifyMLDSA(ByteView msg, ByteView ctx, ByteView sig) const {
  if (kind != KeyKind::MLDSA) return wrongKey(*this, "ML-DSA");
  auto r = cryptoutil::MLDSAVerify(mldsaInfo(mldsa)->params, key, msg, ctx, sig);
  if (!r) return Errorf("{}: {}", base::wrap(ErrBadSignature), base::wrap(r.error()));
  return {};
}

// ---- Private keys ----

struct PrivateKey::Secret {
  Bytes n, e, d, p, q;  // RSA
  Bytes ecD;            // ECDSA scalar, left-padded to the coordinate length
  Bytes mldsaSK;        // ML-DSA expanded private key
  ~Secret() {
    for (Bytes* b : {&n, &e, &d, &p, &q, &ecD, &mldsaSK}) der::wipe(*b);
  }
};

struct PrivateKeyAccess {
  static std::shared_ptr<PrivateKey> make() { return std::shared_ptr<PrivateKey>(new PrivateKey()); }
  static PublicKey& pub(PrivateKey& k) { return k.pub_; }
  static std::unique_ptr<PrivateKey::Secret>& secret(PrivateKey& k) { return k.secret_; }
  static const PrivateKey::Secret& secret(const PrivateKey& k) { return *k.secret_; }
};

PrivateKey::~PrivateKey() = default;

base::Result<Bytes> PrivateKey::SignDigest(Hash h, ByteView digest) const {
  gcry::ensureInit();
  if (base::Error err = checkDigest(h, digest)) return Fail(err);
  const Secret& sk = *secret_;
  Sexp key, data, sig;
  if (pub_.kind == KeyKind::RSA) {
    gcry::Mpi n = gcry::mpiFromBytes(sk.n), e = gcry::mpiFromBytes(sk.e), d = gcry::mpiFromBytes(sk.d),
              p = gcry::mpiFromBytes(sk.p), q = gcry::mpiFromBytes(sk.q);
    // libgcrypt wants p < q and u = p^-1 mod q.
    if (gcry_mpi_cmp(p.m, q.m) > 0) std::swap(p, q);
    gcry::Mpi u(gcry_mpi_new(0));
    gcry_mpi_invm(u.m, p.m, q.m);
    if (gcry_error_t err =
            gcry_sexp_build(&key.s, nullptr, "(private-key (rsa (n %m) (e %m) (d %m) (p %m) (q %m) (u %m)))", n.m, e.m,
                            d.m, p.m, q.m, u.m))
      return Fail(gcry::libError(err));
    if (gcry_error_t err = gcry_sexp_build(&data.s, nullptr, "(data (flags pkcs1) (hash %s %b))", gcryHashName(h),
                                           static_cast<int>(digest.size()), digest.data()))
      return Fail(gcry::libError(err));
    if (gcry_error_t err = gcry_pk_sign(&sig.s, data.s, key.s)) return Fail(gcry::libError(err));
    Bytes out;
    if (!sexpValue(sig.s, "s", pub_.rsaN.size(), out)) return Fail(base::Error::New("pki: RSA signing gave no value"));
    return out;
  }
  if (pub_.kind == KeyKind::ECDSA) {
    const CurveInfo* ci = curveInfo(pub_.curve);
    gcry::Mpi d = gcry::mpiFromBytes(sk.ecD), v = ecdsaValue(*ci, digest);
    if (gcry_error_t err = gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve %s) (q %b) (d %m)))",
                                           ci->gcryName, static_cast<int>(pub_.key.size()), pub_.key.data(), d.m))
      return Fail(gcry::libError(err));
    if (gcry_error_t err = gcry_sexp_build(&data.s, nullptr, "(data (flags raw) (value %m))", v.m))
      return Fail(gcry::libError(err));
    if (gcry_error_t err = gcry_pk_sign(&sig.s, data.s, key.s)) return Fail(gcry::libError(err));
    Bytes r, s;
    if (!sexpValue(sig.s, "r", ci->coordLen, r) || !sexpValue(sig.s, "s", ci->coordLen, s))
      return Fail(base::Error::New("pki: ECDSA signing gave no value"));
    return encodeECDSASig(r, s);
  }
  return Fail(Errorf("pki: digest signatures need an RSA or ECDSA key, have {}", pub_.TypeName()));
}

base::Result<Bytes> PrivateKey::SignPSS(Hash h, ByteView digest, int saltLen) const {
  gcry::ensureInit();
  if (pub_.kind != KeyKind::RSA) return Fail(wrongKey(pub_, "RSA-PSS"));
  if (base::Error err = checkDigest(h, digest)) return Fail(err);
  if (saltLen < 0) return Fail(base::Error::New("pki: negative PSS salt length"));
  const Secret& sk = *secret_;
  gcry::Mpi n = gcry::mpiFromBytes(sk.n), e = gcry::mpiFromBytes(sk.e), d = gcry::mpiFromBytes(sk.d),
            p = gcry::mpiFromBytes(sk.p), q = gcry::mpiFromBytes(sk.q);
  if (gcry_mpi_cmp(p.m, q.m) > 0) std::swap(p, q);
  gcry::Mpi u(gcry_mpi_new(0));
  gcry_mpi_invm(u.m, p.m, q.m);
  Sexp key, data, sig;
  if (gcry_error_t err =
          gcry_sexp_build(&key.s, nullptr, "(private-key (rsa (n %m) (e %m) (d %m) (p %m) (q %m) (u %m)))", n.m, e.m,
                          d.m, p.m, q.m, u.m))
    return Fail(gcry::libError(err));
  if (gcry_error_t err =
          gcry_sexp_build(&data.s, nullptr, "(data (flags pss) (hash %s %b) (salt-length %u))", gcryHashName(h),
                          static_cast<int>(digest.size()), digest.data(), static_cast<unsigned>(saltLen)))
    return Fail(gcry::libError(err));
  if (gcry_error_t err = gcry_pk_sign(&sig.s, data.s, key.s)) return Fail(gcry::libError(err));
  Bytes out;
  if (!sexpValue(sig.s, "s", pub_.rsaN.size(), out)) return Fail(base::Error::New("pki: RSA signing gave no value"));
  return out;
}

base::Result<Bytes> PrivateKey::SignMLDSA(ByteView msg, ByteView ctx) const {
  if (pub_.kind != KeyKind::MLDSA) return Fail(wrongKey(pub_, "ML-DSA"));
  return cryptoutil::MLDSASign(mldsaInfo(pub_.mldsa)->params, secret_->mldsaSK, msg, ctx);
}

// ---- Reading private keys ----

namespace {

using KeyResult = base::Result<PrivateKeyPtr>;

base::Error malformed(std::string_view what) {
  return Errorf("pki: malformed {} private key", what);
}

const base::Error& errEncrypted() {
  static const base::Error e = base::Error::New("pki: encrypted private keys are not supported");
  return e;
}

// Builds the public half of an RSA key from PKCS#1 RSAPrivateKey.
KeyResult fromPKCS1(ByteView in) {
  auto body = der::single(in, der::kSequence);
  if (!body) return Fail(malformed("RSA"));
  der::Reader r(*body);
  auto ver = r.expect(der::kInteger);
  if (!ver || der::smallInt(ver->content) != 0) return Fail(malformed("RSA"));
  Bytes v[8];  // n e d p q dp dq qinv
  for (Bytes& b : v) {
    auto e = r.expect(der::kInteger);
    auto u = e ? der::unsignedInt(e->content) : std::nullopt;
    if (!u) {
      for (Bytes& w : v) der::wipe(w);
      return Fail(malformed("RSA"));
    }
    b = std::move(*u);
  }
  auto k = PrivateKeyAccess::make();
  auto& s = PrivateKeyAccess::secret(*k);
  s = std::make_unique<PrivateKey::Secret>();
  s->n = v[0];
  s->e = v[1];
  s->d = std::move(v[2]);
  s->p = std::move(v[3]);
  s->q = std::move(v[4]);
  for (Bytes& w : v) der::wipe(w);
  if (!r.empty() || s->n.size() < 64 || s->p.empty() || s->q.empty()) return Fail(malformed("RSA"));
  // The public key in its certificate form, so that it compares with a certificate's.
  Bytes rsaKey, seqBody, alg, spkiBody, bits{0}, spki;
  der::appendTLV(seqBody, der::kInteger, der::intContent(s->n));
  der::appendTLV(seqBody, der::kInteger, der::intContent(s->e));
  der::appendTLV(rsaKey, der::kSequence, seqBody);
  bits.insert(bits.end(), rsaKey.begin(), rsaKey.end());
  Bytes algBody;
  der::appendTLV(algBody, der::kOID, oids::encode(oids::kRSAEncryption));
  der::appendTLV(algBody, der::kNull, {});
  der::appendTLV(alg, der::kSequence, algBody);
  spkiBody = alg;
  der::appendTLV(spkiBody, der::kBitString, bits);
  der::appendTLV(spki, der::kSequence, spkiBody);
  auto pub = ParsePublicKey(spki);
  if (!pub) return Fail(pub.error());
  PrivateKeyAccess::pub(*k) = std::move(*pub);
  return k;
}

// SEC1 ECPrivateKey; `curveFromAlg` is the curve named by PKCS#8's algorithm, if any.
KeyResult fromSEC1(ByteView in, std::optional<std::string> curveFromAlg) {
  auto body = der::single(in, der::kSequence);
  if (!body) return Fail(malformed("EC"));
  der::Reader r(*body);
  auto ver = r.expect(der::kInteger);
  auto d = r.expect(der::kOctetString);
  if (!ver || der::smallInt(ver->content) != 1 || !d) return Fail(malformed("EC"));
  std::optional<std::string> curveOID = curveFromAlg;
  if (auto params = r.optional(der::kContextCons | 0)) {
    auto oid = der::single(params->content, der::kOID);
    auto text = oid ? der::oidText(*oid) : std::nullopt;
    if (!text || (curveOID && *curveOID != *text)) return Fail(malformed("EC"));
    curveOID = text;
  }
  std::optional<ByteView> pubPoint;
  if (auto pub = r.optional(der::kContextCons | 1)) {
    auto bits = der::single(pub->content, der::kBitString);
    pubPoint = bits ? der::bitStringOctets(*bits) : std::nullopt;
    if (!pubPoint) return Fail(malformed("EC"));
  }
  if (!r.empty() || !curveOID) return Fail(malformed("EC"));
  const CurveInfo* ci = nullptr;
  for (const auto& c : kCurves)
    if (c.oid == *curveOID) ci = &c;
  if (!ci) return Fail(Errorf("pki: unsupported private key algorithm ECDSA {}", oids::name(*curveOID)));
  if (d->content.empty() || d->content.size() > ci->coordLen) return Fail(malformed("EC"));

  gcry::ensureInit();
  auto k = PrivateKeyAccess::make();
  auto& s = PrivateKeyAccess::secret(*k);
  s = std::make_unique<PrivateKey::Secret>();
  s->ecD.assign(ci->coordLen - d->content.size(), 0);
  s->ecD.insert(s->ecD.end(), d->content.begin(), d->content.end());
  // Q = d*G, computed even when the file carries it, which is then checked against it.
  Bytes q;
  {
    Sexp key;
    gcry::Mpi dm = gcry::mpiFromBytes(s->ecD);
    if (gcry_error_t err =
            gcry_sexp_build(&key.s, nullptr, "(private-key (ecc (curve %s) (d %m)))", ci->gcryName, dm.m))
      return Fail(gcry::libError(err));
    gcry::Ctx ctx;
    if (gcry_error_t err = gcry_mpi_ec_new(&ctx.c, key.s, nullptr)) return Fail(gcry::libError(err));
    gcry::Mpi qm(gcry_mpi_ec_get_mpi("q", ctx.c, 1));
    if (!qm.m) return Fail(malformed("EC"));
    unsigned int nbits = 0;
    const void* qp = gcry_mpi_get_opaque(qm.m, &nbits);
    if (qp && gcry_mpi_get_flag(qm.m, GCRYMPI_FLAG_OPAQUE)) {
      q.assign(static_cast<const uint8_t*>(qp), static_cast<const uint8_t*>(qp) + (nbits + 7) / 8);
    } else {
      q.assign(1 + 2 * ci->coordLen, 0);
      if (!gcry::mpiToBytes(qm, q)) return Fail(malformed("EC"));
    }
  }
  if (q.size() != 1 + 2 * ci->coordLen || q[0] != 4) return Fail(malformed("EC"));
  if (pubPoint && !std::equal(pubPoint->begin(), pubPoint->end(), q.begin(), q.end()))
    return Fail(base::Error::New("pki: EC private key does not match its public key"));

  Bytes algBody, alg, bits{0}, spkiBody, spki;
  der::appendTLV(algBody, der::kOID, oids::encode(oids::kECPublicKey));
  der::appendTLV(algBody, der::kOID, oids::encode(ci->oid));
  der::appendTLV(alg, der::kSequence, algBody);
  bits.insert(bits.end(), q.begin(), q.end());
  spkiBody = alg;
  der::appendTLV(spkiBody, der::kBitString, bits);
  der::appendTLV(spki, der::kSequence, spkiBody);
  auto pub = ParsePublicKey(spki);
  if (!pub) return Fail(pub.error());
  PrivateKeyAccess::pub(*k) = std::move(*pub);
  return k;
}

// ML-DSA private key of PKCS#8: [0] seed, the expanded key, or both in a sequence.
KeyResult fromMLDSA(const MLDSAInfo& mi, ByteView in) {
  der::Reader r(in);
  auto e = r.next();
  if (!e || !r.empty()) return Fail(malformed("ML-DSA"));
  std::optional<ByteView> seed, expanded;
  if (e->tag == (der::kContext | 0)) {
    seed = e->content;
  } else if (e->tag == der::kOctetString) {
    expanded = e->content;
  } else if (e->tag == der::kSequence) {
    der::Reader b(e->content);
    auto s = b.expect(der::kOctetString), x = b.expect(der::kOctetString);
    if (!s || !x || !b.empty()) return Fail(malformed("ML-DSA"));
    seed = s->content;
    expanded = x->content;
  } else {
    return Fail(malformed("ML-DSA"));
  }
  if (!seed) return Fail(Errorf("pki: {} private keys without their seed are not supported", MLDSAName(mi.set)));
  if (seed->size() != cryptoutil::kMLDSASeedLen) return Fail(malformed("ML-DSA"));
  auto kp = cryptoutil::MLDSAKeyFromSeed(mi.params, *seed);
  if (!kp) return Fail(Errorf("pki: {} key from seed: {}", MLDSAName(mi.set), base::wrap(kp.error())));
  if (expanded && !std::equal(expanded->begin(), expanded->end(), kp->privateKey.begin(), kp->privateKey.end())) {
    der::wipe(kp->privateKey);
    return Fail(Errorf("pki: {} private key does not match its seed", MLDSAName(mi.set)));
  }
  auto k = PrivateKeyAccess::make();
  auto& s = PrivateKeyAccess::secret(*k);
  s = std::make_unique<PrivateKey::Secret>();
  s->mldsaSK = std::move(kp->privateKey);
  Bytes algBody, alg, bits{0}, spkiBody, spki;
  der::appendTLV(algBody, der::kOID, oids::encode(mi.oid));
  der::appendTLV(alg, der::kSequence, algBody);
  bits.insert(bits.end(), kp->publicKey.begin(), kp->publicKey.end());
  spkiBody = alg;
  der::appendTLV(spkiBody, der::kBitString, bits);
  der::appendTLV(spki, der::kSequence, spkiBody);
  auto pub = ParsePublicKey(spki);
  if (!pub) return Fail(pub.error());
  PrivateKeyAccess::pub(*k) = std::move(*pub);
  return k;
}

// PKCS#8 PrivateKeyInfo (version 0) or OneAsymmetricKey (version 1).
KeyResult fromPKCS8(ByteView in) {
  auto body = der::single(in, der::kSequence);
  if (!body) return Fail(malformed("PKCS#8"));
  der::Reader r(*body);
  auto ver = r.expect(der::kInteger);
  auto algEl = r.expect(der::kSequence);
  auto key = r.expect(der::kOctetString);
  auto v = ver ? der::smallInt(ver->content) : std::nullopt;
  if (!v || *v > 1 || !algEl || !key) return Fail(malformed("PKCS#8"));
  r.optional(der::kContextCons | 0);  // attributes
  r.optional(der::kContextCons | 1);  // public key (version 1)
  r.optional(der::kContext | 1);
  if (!r.empty()) return Fail(malformed("PKCS#8"));
  auto alg = der::algorithm(*algEl);
  if (!alg) return Fail(malformed("PKCS#8"));
  if (alg->oid == oids::kRSAEncryption) return fromPKCS1(key->content);
  if (alg->oid == oids::kECPublicKey) {
    auto oid = der::single(alg->params, der::kOID);
    auto text = oid ? der::oidText(*oid) : std::nullopt;
    if (!text) return Fail(malformed("EC"));
    return fromSEC1(key->content, text);
  }
  for (const auto& mi : kMLDSA)
    if (alg->oid == mi.oid) return fromMLDSA(mi, key->content);
  return Fail(Errorf("pki: unsupported private key algorithm {}", oids::name(alg->oid)));
}

// EncryptedPrivateKeyInfo: SEQUENCE { AlgorithmIdentifier, OCTET STRING }.
bool looksEncrypted(ByteView in) {
  auto body = der::single(in, der::kSequence);
  if (!body) return false;
  der::Reader r(*body);
  auto alg = r.expect(der::kSequence);
  auto data = r.expect(der::kOctetString);
  return alg && data && r.empty();
}

KeyResult fromDER(ByteView in) {
  auto body = der::single(in, der::kSequence);
  if (!body) return Fail(base::Error::New("pki: no private key found"));
  der::Reader r(*body);
  auto ver = r.expect(der::kInteger);
  if (!ver) {
    if (looksEncrypted(in)) return Fail(errEncrypted());
    return Fail(base::Error::New("pki: no private key found"));
  }
  auto v = der::smallInt(ver->content);
  auto second = r.peekTag();
  if (v == 1 && second == der::kOctetString) return fromSEC1(in, std::nullopt);
  if (second == der::kSequence) return fromPKCS8(in);
  if (v == 0 && second == der::kInteger) return fromPKCS1(in);
  return Fail(base::Error::New("pki: no private key found"));
}

}  // namespace

base::Result<PrivateKeyPtr> ParsePrivateKey(ByteView in) {
  bool bad = false;
  auto blocks = der::pemBlocks(in, bad);
  if (bad) return Fail(base::Error::New("pki: malformed PEM"));
  if (!blocks) return fromDER(in);
  KeyResult out = Fail(base::Error::New("pki: no private key found"));
  bool found = false;
  for (der::PemBlock& b : *blocks) {
    if (!found) {
      if (b.label == "ENCRYPTED PRIVATE KEY" || (b.encrypted && b.label.ends_with("PRIVATE KEY"))) {
        out = Fail(errEncrypted());
        found = true;
      } else if (b.label == "PRIVATE KEY") {
        out = fromPKCS8(b.data);
        found = true;
      } else if (b.label == "RSA PRIVATE KEY") {
        out = fromPKCS1(b.data);
        found = true;
      } else if (b.label == "EC PRIVATE KEY") {
        out = fromSEC1(b.data, std::nullopt);
        found = true;
      }
    }
    der::wipe(b.data);
  }
  return out;
}

base::Result<PrivateKeyPtr> LoadPrivateKeyFile(const std::filesystem::path& p) {
  auto text = base::ReadPrivateFile(base::PathToUTF8(p), base::PrivateOwner::RootOrSelf);
  if (!text) return Fail(text.error());
  return ParsePrivateKey(*text);
}

}  // namespace kestrune::pki
