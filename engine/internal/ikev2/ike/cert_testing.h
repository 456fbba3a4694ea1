// Certificates made in the test itself: fresh RSA, ECDSA and ML-DSA keys, and X.509
// certificates with the names, usages and validity a case needs, signed by a test CA.
// Tests and fuzz targets only.
#pragma once

#include <gcrypt.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/netip.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/cryptoutil/gcry.h"
#include "engine/internal/cryptoutil/mldsa.h"
#include "engine/internal/ikev2/ike/cert_auth.h"

namespace kestrune::ike::testcert {

enum class Alg { RSA, P256, P384, P521, MLDSA44, MLDSA65, MLDSA87 };

// Appends one DER element. Lengths below 128 take a single octet; longer ones take 0x80 plus the
// count of length octets, then the length in big-endian order. 300 octets of content give 82 01
// 2c. content must not point into out, which may reallocate while growing.
inline void tlv(Bytes& out, uint8_t tag, ByteView content) {
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    Bytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
  out.insert(out.end(), content.begin(), content.end());
}
inline Bytes tlv(uint8_t tag, ByteView content) {
  Bytes out;
  tlv(out, tag, content);
  return out;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes seq(std::initializer_list<Bytes> parts) {
  return tlv(0x30, cat(parts));
}
// Takes digits and dots only and needs at least two arcs, since the first two share one number.
// "1.2.840" becomes 2a 86 48: 1 * 40 + 2 is 0x2a, and 840 is 6 * 128 + 72.
inline Bytes oid(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  uint64_t v = 0;
  for (char c : dotted) {
    if (c == '.') {
      arcs.push_back(v);
      v = 0;
    } else {
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
  }
  arcs.push_back(v);
  Bytes body;
  auto base128 = [&](uint64_t x) {
    // Base 128, built from the end: the last octet has its top bit clear, and each octet put in
    // front has it set to say that more follow.
    Bytes b{static_cast<uint8_t>(x & 0x7f)};
    for (x >>= 7; x; x >>= 7) b.insert(b.begin(), static_cast<uint8_t>(0x80 | (x & 0x7f)));
    body.insert(body.end(), b.begin(), b.end());
  };
  base128(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); i++) base128(arcs[i]);
  return tlv(0x06, body);
}
// An unsigned big-endian number as a DER INTEGER.
inline Bytes uint(ByteView be) {
  // DER wants the shortest form, and a set top bit would make the number negative. So 00 00 05
  // shrinks to 05, 80 grows to 00 80, and empty input becomes a single 00.
  Bytes c(be.begin(), be.end());
  while (c.size() > 1 && c[0] == 0) c.erase(c.begin());
  if (c.empty()) c.push_back(0);
  if (c[0] & 0x80) c.insert(c.begin(), 0);
  return tlv(0x02, c);
}
inline Bytes bitString(ByteView b) {
  // The first content octet counts the unused bits at the end; 0 means that b is made of whole
  // octets.
  Bytes c{0};
  c.insert(c.end(), b.begin(), b.end());
  return tlv(0x03, c);
}
inline Bytes str(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Prints twice, first without a buffer to learn the size. The unsigned format drops leading zeros,
// so the result can be shorter than the field and fixed-width users must pad it.
inline Bytes mpiBytes(gcry_sexp_t key, const char* name) {
  gcry_sexp_t t = gcry_sexp_find_token(key, name, 0);
  gcry_mpi_t m = gcry_sexp_nth_mpi(t, 1, GCRYMPI_FMT_USG);
  size_t n = 0;
  gcry_mpi_print(GCRYMPI_FMT_USG, nullptr, 0, &n, m);
  Bytes out(n);
  gcry_mpi_print(GCRYMPI_FMT_USG, out.data(), n, &n, m);
  gcry_mpi_release(m);
  gcry_sexp_release(t);
  return out;
}
inline Bytes rawData(gcry_sexp_t key, const char* name) {
  gcry_sexp_t t = gcry_sexp_find_token(key, name, 0);
  size_t n = 0;
  const char* d = gcry_sexp_nth_data(t, 1, &n);
  // The copy has to come before the release, because d points into the memory of t.
  Bytes out(d, d + n);
  gcry_sexp_release(t);
  return out;
}

// priv is null when newKey could not parse the DER it had built, so a failure there shows up only
// at the first use of the key.
struct Key {
  Alg alg;
  pki::PrivateKeyPtr priv;
  Bytes der;  // the private key as DER (PKCS#1, SEC1 or PKCS#8)
};

inline const char* curveOID(Alg a) {
  return a == Alg::P256 ? "1.2.840.10045.3.1.7" : a == Alg::P384 ? "1.3.132.0.34" : "1.3.132.0.35";
}
inline const char* mldsaOID(Alg a) {
  return a == Alg::MLDSA44   ? "2.16.840.1.101.3.4.3.17"
         : a == Alg::MLDSA65 ? "2.16.840.1.101.3.4.3.18"
                             : "2.16.840.1.101.3.4.3.19";
}

inline Key newKey(Alg a) {
  // Our settings first (no secure memory), or libgcrypt sets itself up on its own.
  cryptoutil::gcry::ensureInit();
  Key k{a, nullptr, {}};
  if (a == Alg::MLDSA44 || a == Alg::MLDSA65 || a == Alg::MLDSA87) {
    Bytes seed(32);
    cryptoutil::randomBytes(seed);
    // PKCS#8 with version 0, the algorithm, and an OCTET STRING around the 32-octet seed under tag
    // [0]. No expanded key is stored; it follows from the seed.
    k.der = seq({uint(Bytes{0}), seq({oid(mldsaOID(a))}), tlv(0x04, tlv(0x80, seed))});
  } else {
    const char* spec = a == Alg::RSA    ? "(genkey (rsa (nbits 4:2048) (flags transient-key)))"
                       : a == Alg::P256 ? "(genkey (ecc (curve \"NIST P-256\")))"
                       : a == Alg::P384 ? "(genkey (ecc (curve \"NIST P-384\")))"
                                        : "(genkey (ecc (curve \"NIST P-521\")))";
    gcry_sexp_t params = nullptr, pair = nullptr;
    gcry_sexp_new(&params, spec, 0, 1);
    gcry_pk_genkey(&pair, params);
    gcry_sexp_t priv = gcry_sexp_find_token(pair, "private-key", 0);
    if (a == Alg::RSA) {
      // PKCS#1 wants prime1 > prime2 and coefficient = prime2^-1 mod prime1: libgcrypt's p
      // is the smaller prime and u = p^-1 mod q, so its q is prime1.
      Bytes n = mpiBytes(priv, "n"), e = mpiBytes(priv, "e"), d = mpiBytes(priv, "d"), p = mpiBytes(priv, "p"),
            q = mpiBytes(priv, "q"), u = mpiBytes(priv, "u");
      k.der = seq({uint(Bytes{0}), uint(n), uint(e), uint(d), uint(q), uint(p), uint(d), uint(d), uint(u)});
    } else {
      Bytes d = mpiBytes(priv, "d"), q = rawData(priv, "q");
      // Octets needed for a scalar of the curve: 521 bits do not fit in 65 octets (520 bits),
      // hence 66.
      size_t field = a == Alg::P256 ? 32 : a == Alg::P384 ? 48 : 66;
      // SEC1 wants the scalar at full field width. mpiBytes may have dropped leading zeros, so a
      // P-256 scalar that came out as 31 octets gets one back.
      d.insert(d.begin(), field - d.size(), 0);
      // SEC1 layout: version 1, the scalar, the curve OID under [0] and the public point under
      // [1].
      k.der = seq({uint(Bytes{1}), tlv(0x04, d), tlv(0xa0, oid(curveOID(a))), tlv(0xa1, bitString(q))});
    }
    gcry_sexp_release(priv);
    gcry_sexp_release(pair);
    gcry_sexp_release(params);
  }
  auto parsed = pki::ParsePrivateKey(k.der);
  if (parsed) k.priv = std::move(*parsed);
  return k;
}

// Starting a day in the past keeps a new certificate valid despite small clock differences. A case
// that wants an expired one sets both offsets negative, and a future one sets both positive.
struct Spec {
  std::string cn = "test";
  bool ca = false;
  std::vector<std::string> dns, emails;
  std::vector<base::IPAddr> ips;
  std::vector<std::string> eku;  // dotted OIDs; empty: no extension
  // Validity relative to now.
  std::chrono::hours from{-24}, to{24 * 365};
};

// A single commonName as UTF8String. Issuer and subject names are both made here, so equal CNs
// give equal bytes, which is how a chain links a certificate to its issuer.
inline Bytes name(std::string_view cn) {
  return seq({tlv(0x31, seq({oid("2.5.4.3"), tlv(0x0c, str(cn))}))});
}

inline Bytes timeOf(std::chrono::system_clock::time_point t) {
  // Rounds down to whole seconds, then splits off the day; hms gets only the time since midnight
  // UTC.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto day = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{secs - day};
  int y = static_cast<int>(ymd.year());
  char buf[32];
  // Always written with four year digits. 2030-01-02 03:04:05 gives 20300102030405Z, and skipping
  // two characters leaves the UTCTime form 300102030405Z.
  std::snprintf(buf, sizeof buf, "%04d%02u%02u%02d%02d%02dZ", y, static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  // UTCTime (two-digit year) before 2050, GeneralizedTime from then on (RFC 5280 4.1.2.5).
  if (y < 2050) return tlv(0x17, str(buf + 2));
  return tlv(0x18, str(buf));
}

// Named after the issuer's key, not the subject's. ECDSA is paired with SHA-256 on every curve,
// which must agree with the digest issue signs. RSA carries an explicit NULL parameter, while
// ECDSA and ML-DSA leave parameters out.
inline Bytes sigAlgOf(Alg a) {
  if (a == Alg::RSA) return seq({oid("1.2.840.113549.1.1.11"), tlv(0x05, {})});
  if (a == Alg::P256 || a == Alg::P384 || a == Alg::P521) return seq({oid("1.2.840.10045.4.3.2")});
  return seq({oid(mldsaOID(a))});
}

// der is filled even when it does not parse; cert is null in that case.
struct Issued {
  pki::CertPtr cert;
  Bytes der;
};

// A certificate for subject's key, signed by issuerKey in the name of issuerCN (self-signed
// when issuerKey is the subject's own key and issuerCN its CN).
inline Issued issue(const Spec& s, const Key& subject, const Key& issuerKey, std::string_view issuerCN) {
  // Shared by all certificates of the process, so that those of one CA differ in serial number. It
  // is one octet wide and starts over after 256 certificates.
  static uint8_t serial = 1;
  auto now = std::chrono::system_clock::now();
  Bytes exts;
  if (s.ca) {
    exts = cat({exts, seq({oid("2.5.29.19"), tlv(0x01, Bytes{0xff}), tlv(0x04, seq({tlv(0x01, Bytes{0xff})}))})});
    // Key usage 0x06 sets keyCertSign and cRLSign, and the 1 in front says that the lowest bit is
    // unused. Both CA extensions are marked critical by the BOOLEAN 0xff.
    exts = cat({exts, seq({oid("2.5.29.15"), tlv(0x01, Bytes{0xff}), tlv(0x04, tlv(0x03, Bytes{1, 0x06}))})});
  }
  // The alternative names use context tags: 0x82 for DNS names, 0x81 for e-mail addresses and 0x87
  // for IP addresses in raw octets. With no names at all the extension is left out, as it may not
  // be an empty list.
  Bytes san;
  for (const std::string& d : s.dns) san = cat({san, tlv(0x82, str(d))});
  for (const std::string& e : s.emails) san = cat({san, tlv(0x81, str(e))});
  for (const base::IPAddr& ip : s.ips) san = cat({san, tlv(0x87, Bytes(ip.data(), ip.data() + ip.size()))});
  if (!san.empty()) exts = cat({exts, seq({oid("2.5.29.17"), tlv(0x04, tlv(0x30, san))})});
  if (!s.eku.empty()) {
    Bytes list;
    for (const std::string& o : s.eku) list = cat({list, oid(o)});
    exts = cat({exts, seq({oid("2.5.29.37"), tlv(0x04, tlv(0x30, list))})});
  }
  // Version value 2 means X.509 v3, which extensions require. The subject's public key goes in as
  // its ready-made SPKI encoding, so subject.priv must not be null. Without extensions the last
  // part is empty and adds no octets.
  Bytes tbs = seq({tlv(0xa0, uint(Bytes{2})), uint(Bytes{serial++, 0x5a}), sigAlgOf(issuerKey.alg), name(issuerCN),
                   seq({timeOf(now + s.from), timeOf(now + s.to)}), name(s.cn), subject.priv->Public().spki,
                   exts.empty() ? Bytes{} : tlv(0xa3, tlv(0x30, exts))});
  base::Result<Bytes> sig = base::Fail(base::Error::New("no signer"));
  if (issuerKey.alg == Alg::RSA || issuerKey.alg == Alg::P256 || issuerKey.alg == Alg::P384 ||
      issuerKey.alg == Alg::P521) {
    sig = issuerKey.priv->SignDigest(pki::Hash::SHA256, pki::Digest(pki::Hash::SHA256, tbs));
  } else {
    // ML-DSA signs the whole tbs with an empty second argument, where the other kinds sign its
    // SHA-256 digest.
    sig = issuerKey.priv->SignMLDSA(tbs, {});
  }
  Issued out;
  // The algorithm identifier repeats the one inside tbs; X.509 requires the two to be the same.
  out.der = seq({tbs, sigAlgOf(issuerKey.alg), bitString(sig ? *sig : Bytes{})});
  if (auto c = pki::ParseCertificate(out.der)) out.cert = std::move(*c);
  return out;
}

// A CA (self-signed) with its key.
struct CA {
  Key key;
  Issued cert;
  std::string cn;
  // Builds a new pool on each call, so a test may add anchors to one without changing another.
  std::shared_ptr<pki::CertPool> pool() const {
    auto p = std::make_shared<pki::CertPool>();
    p->Add(cert.cert);
    return p;
  }
};
inline CA newCA(std::string cn, Alg a = Alg::P256) {
  // The key has to exist before issue runs, since it serves as both subject and issuer key and the
  // CN as both names.
  CA ca{newKey(a), {}, cn};
  Spec s;
  s.cn = cn;
  s.ca = true;
  ca.cert = issue(s, ca.key, ca.key, cn);
  return ca;
}

// A leaf of ca: its certificate and key as a loaded pair (chain = leaf, then extra).
inline CertKeyPair leafOf(const CA& ca, const Spec& s, Alg a, std::vector<Bytes> extra = {}) {
  // Makes a new key on every call, which is slow for RSA; tests that need the same leaf repeatedly
  // should keep the result.
  Key k = newKey(a);
  Issued c = issue(s, k, ca.key, ca.cn);
  CertKeyPair kp;
  kp.Chain.push_back(c.der);
  // extra goes behind the leaf because users of the pair read the first entry as the leaf.
  kp.Chain.insert(kp.Chain.end(), extra.begin(), extra.end());
  kp.Leaf = c.cert;
  kp.Key = k.priv;
  return kp;
}

// PEM armour of DER ("CERTIFICATE", "PRIVATE KEY", …), for files a program reads.
inline std::string pem(std::string_view label, ByteView der) {
  static const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string body;
  for (size_t i = 0; i < der.size(); i += 3) {
    // Three octets fill 24 bits and yield four characters of 6 bits; missing octets count as zero
    // and show as '='. The single octet 0x30 gives v = 0x300000 and the text "MA==".
    uint32_t v = static_cast<uint32_t>(der[i]) << 16;
    if (i + 1 < der.size()) v |= static_cast<uint32_t>(der[i + 1]) << 8;
    if (i + 2 < der.size()) v |= der[i + 2];
    body += b64[v >> 18 & 63];
    body += b64[v >> 12 & 63];
    body += i + 1 < der.size() ? b64[v >> 6 & 63] : '=';
    body += i + 2 < der.size() ? b64[v & 63] : '=';
  }
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  // PEM lines hold 64 characters; substr cuts the last one short when fewer remain.
  for (size_t i = 0; i < body.size(); i += 64) out += body.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

}  // namespace kestrune::ike::testcert
