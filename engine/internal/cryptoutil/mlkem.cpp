// ML-KEM-768 in the order of FIPS 203: arithmetic mod q and the NTT, the samplers, K-PKE
// (key generation, encryption, decryption), then the KEM with its input checks.
//
// Polynomials hold coefficients in [0, q) as uint16_t; every operation reduces back into
// that range with multiplications and masks only, never a division or a branch.
#include "engine/internal/cryptoutil/mlkem.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "engine/internal/cryptoutil/gcry.h"

namespace kestrune::cryptoutil {
namespace {

constexpr unsigned kN = 256;
constexpr uint32_t kQ = 3329;
constexpr unsigned kK = 3;
constexpr unsigned kDu = 10;
constexpr unsigned kDv = 4;
constexpr size_t kPolyLen = 384;                  // ByteEncode_12 of one polynomial
constexpr size_t kPkeDkLen = kPolyLen * kK;       // 1152
constexpr size_t kPkeEkLen = kPolyLen * kK + 32;  // 1184
constexpr size_t kCtULen = 32 * kDu;              // 320 per polynomial of u
constexpr size_t kCtVOffset = kCtULen * kK;       // 960
constexpr size_t kCbdLen = 64 * 2;                // PRF output for eta = 2

static_assert(kPkeEkLen == kMLKEM768EncapsulationKeyLen);
static_assert(kPkeDkLen + kPkeEkLen + 64 == kMLKEM768DecapsulationKeyLen);
static_assert(kCtVOffset + 32 * kDv == kMLKEM768CiphertextLen);

using Poly = std::array<uint16_t, kN>;
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;

// ---- arithmetic mod q ----

// [0, 2q) -> [0, q) by a masked subtraction.
inline uint16_t csubq(uint32_t x) {
  int32_t r = static_cast<int32_t>(x) - static_cast<int32_t>(kQ);
  r += (r >> 31) & static_cast<int32_t>(kQ);
  return static_cast<uint16_t>(r);
}

// Any 32-bit value mod q (Barrett with floor(2^32 / q); the estimate is at most one short).
inline uint16_t reduce(uint32_t x) {
  uint32_t t = static_cast<uint32_t>((static_cast<uint64_t>(x) * 1290167u) >> 32);
  return csubq(x - t * kQ);
}

inline uint16_t addq(uint16_t a, uint16_t b) { return csubq(uint32_t{a} + b); }
inline uint16_t subq(uint16_t a, uint16_t b) { return csubq(uint32_t{a} + kQ - b); }
inline uint16_t mulq(uint16_t a, uint16_t b) { return reduce(uint32_t{a} * b); }

constexpr unsigned bitRev7(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 7; ++b) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

constexpr uint16_t pow17(unsigned e) {
  uint32_t r = 1;
  for (unsigned i = 0; i < e; ++i) r = r * 17 % kQ;
  return static_cast<uint16_t>(r);
}

struct Tables {
  std::array<uint16_t, 128> zeta{};   // 17^BitRev7(i)
  std::array<uint16_t, 128> gamma{};  // 17^(2 BitRev7(i) + 1)
};

constexpr Tables makeTables() {
  Tables t;
  for (unsigned i = 0; i < 128; ++i) {
    t.zeta[i] = pow17(bitRev7(i));
    t.gamma[i] = pow17(2 * bitRev7(i) + 1);
  }
  return t;
}

constexpr Tables kTables = makeTables();

void ntt(Poly& f) {
  unsigned i = 1;
  for (unsigned len = 128; len >= 2; len /= 2) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zeta[i++];
      for (unsigned j = start; j < start + len; ++j) {
        uint16_t t = mulq(zeta, f[j + len]);
        f[j + len] = subq(f[j], t);
        f[j] = addq(f[j], t);
      }
    }
  }
}

void invNtt(Poly& f) {
  unsigned i = 127;
  for (unsigned len = 2; len <= 128; len *= 2) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      uint16_t zeta = kTables.zeta[i--];
      for (unsigned j = start; j < start + len; ++j) {
        uint16_t t = f[j];
        f[j] = addq(t, f[j + len]);
        f[j + len] = mulq(zeta, subq(f[j + len], t));
      }
    }
  }
  for (auto& x : f) x = mulq(x, 3303);  // 128^-1 mod q
}

// Σ_j f[j] ∘ g[j] in the NTT domain (128 products of degree-one polynomials). Each term is
// below 2 q², so the three are summed in 32 bits and reduced once.
Poly dotNtt(const std::array<const Poly*, kK>& f, const Vec& g) {
  Poly h;
  for (unsigned i = 0; i < 128; ++i) {
    uint32_t c0 = 0, c1 = 0;
    for (unsigned j = 0; j < kK; ++j) {
      uint32_t a0 = (*f[j])[2 * i], a1 = (*f[j])[2 * i + 1], b0 = g[j][2 * i], b1 = g[j][2 * i + 1];
      c0 += a0 * b0 + uint32_t{reduce(a1 * b1)} * kTables.gamma[i];
      c1 += a0 * b1 + a1 * b0;
    }
    h[2 * i] = reduce(c0);
    h[2 * i + 1] = reduce(c1);
  }
  return h;
}

std::array<const Poly*, kK> row(const Matrix& a, unsigned i) { return {&a[i][0], &a[i][1], &a[i][2]}; }
std::array<const Poly*, kK> column(const Matrix& a, unsigned j) { return {&a[0][j], &a[1][j], &a[2][j]}; }
std::array<const Poly*, kK> all(const Vec& v) { return {&v[0], &v[1], &v[2]}; }

void addPoly(Poly& f, const Poly& g) {
  for (unsigned i = 0; i < kN; ++i) f[i] = addq(f[i], g[i]);
}

// ---- encoding and compression ----

// ByteEncode_d: 256 d-bit values, little-endian bit order, into 32 d octets.
void byteEncode(const Poly& f, unsigned d, uint8_t* out) {
  uint32_t acc = 0;
  unsigned bits = 0;
  for (uint16_t x : f) {
    acc |= uint32_t{x} << bits;
    bits += d;
    while (bits >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

// ByteDecode_d for d < 12; ByteDecode_12 is byteDecode12.
void byteDecode(const uint8_t* in, unsigned d, Poly& f) {
  uint32_t acc = 0;
  unsigned bits = 0;
  for (auto& x : f) {
    while (bits < d) {
      acc |= uint32_t{*in++} << bits;
      bits += 8;
    }
    x = static_cast<uint16_t>(acc & ((1u << d) - 1));
    acc >>= d;
    bits -= d;
  }
}

// ByteDecode_12: the 12-bit values reduced mod q.
void byteDecode12(const uint8_t* in, Poly& f) {
  byteDecode(in, 12, f);
  for (auto& x : f) x = csubq(x);
}

// round(2^d x / q) mod 2^d = floor((2^d x + 1664) / q) mod 2^d. The division is a multiply
// by ceil(2^35 / q) and a shift, exact for every dividend below 2^23 (d <= 11).
inline uint16_t compress(uint16_t x, unsigned d) {
  uint64_t a = (uint64_t{x} << d) + 1664;
  return static_cast<uint16_t>(((a * 10321340u) >> 35) & ((1u << d) - 1));
}

inline uint16_t decompress(uint16_t y, unsigned d) {
  return static_cast<uint16_t>((uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

void compressPoly(Poly& f, unsigned d) {
  for (auto& x : f) x = compress(x, d);
}

void decompressPoly(Poly& f, unsigned d) {
  for (auto& x : f) x = decompress(x, d);
}

// ---- hashes (libgcrypt) ----

// The algorithms are checked once per public call (hashesAvailable); after that a failure
// to open a hash can only be memory exhaustion, which the rest of the engine does not
// survive either.
gcry_md_hd_t openMd(int algo) {
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, algo, 0)) std::abort();
  return h;
}

base::Error hashesAvailable() {
  gcry::ensureInit();
  for (int algo : {GCRY_MD_SHA3_256, GCRY_MD_SHA3_512, GCRY_MD_SHAKE128, GCRY_MD_SHAKE256}) {
    if (gcry_error_t e = gcry_md_test_algo(algo)) {
      return base::Errorf("cryptoutil: ml-kem-768 needs {}: {}", gcry_md_algo_name(algo),
                          base::wrap(gcry::libError(e)));
    }
  }
  return {};
}

void sha3(int algo, std::initializer_list<ByteView> parts, uint8_t* out) {
  gcry_md_hd_t h = openMd(algo);
  for (ByteView p : parts) gcry_md_write(h, p.data(), p.size());
  std::memcpy(out, gcry_md_read(h, algo), gcry_md_get_algo_dlen(algo));
  gcry_md_close(h);
}

// H = SHA3-256, G = SHA3-512 (split into two 32-octet halves by the callers).
void hashH(ByteView in, uint8_t out[32]) { sha3(GCRY_MD_SHA3_256, {in}, out); }
void hashG(ByteView a, ByteView b, uint8_t out[64]) { sha3(GCRY_MD_SHA3_512, {a, b}, out); }

// A SHAKE instance squeezed block by block (gcry_md_extract continues where it stopped).
class Shake {
 public:
  explicit Shake(int algo) : algo_(algo), h_(openMd(algo)) {}
  ~Shake() { gcry_md_close(h_); }
  Shake(const Shake&) = delete;
  Shake& operator=(const Shake&) = delete;
  void write(ByteView b) { gcry_md_write(h_, b.data(), b.size()); }
  void read(uint8_t* out, size_t n) {
    if (gcry_md_extract(h_, algo_, out, n)) std::abort();
  }

 private:
  int algo_;
  gcry_md_hd_t h_;
};

// PRF_eta(s, b) = SHAKE256(s || b), 128 octets for eta = 2; J(z || c) = SHAKE256, 32 octets.
void shake256(std::initializer_list<ByteView> parts, uint8_t* out, size_t n) {
  Shake s(GCRY_MD_SHAKE256);
  for (ByteView p : parts) s.write(p);
  s.read(out, n);
}

void wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

// ---- samplers ----

// SampleNTT(rho || j || i): rejection sampling of 12-bit values from SHAKE128. The input
// is public, so the data-dependent loop is fine here.
void sampleNtt(const uint8_t* rho, uint8_t j, uint8_t i, Poly& a) {
  Shake xof(GCRY_MD_SHAKE128);
  const uint8_t ji[2] = {j, i};
  xof.write(ByteView(rho, 32));
  xof.write(ji);
  uint8_t buf[168];  // one SHAKE128 block, a multiple of 3
  unsigned n = 0;
  while (n < kN) {
    xof.read(buf, sizeof buf);
    for (size_t p = 0; p < sizeof buf && n < kN; p += 3) {
      uint16_t d1 = static_cast<uint16_t>(buf[p] | (buf[p + 1] & 0x0f) << 8);
      uint16_t d2 = static_cast<uint16_t>(buf[p + 1] >> 4 | buf[p + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
  }
}

// Â with Â[i][j] = SampleNTT(rho || j || i).
void expandMatrix(const uint8_t* rho, Matrix& a) {
  for (uint8_t i = 0; i < kK; ++i)
    for (uint8_t j = 0; j < kK; ++j) sampleNtt(rho, j, i, a[i][j]);
}

// SamplePolyCBD_2(PRF_2(seed, nonce)): each nibble gives (b0 + b1) - (b2 + b3).
void sampleCbd(const uint8_t* seed, uint8_t nonce, Poly& f) {
  uint8_t buf[kCbdLen];
  shake256({ByteView(seed, 32), ByteView(&nonce, 1)}, buf, sizeof buf);
  for (unsigned i = 0; i < kCbdLen; ++i) {
    for (unsigned half = 0; half < 2; ++half) {
      uint32_t nib = buf[i] >> (4 * half);
      uint32_t x = (nib & 1) + (nib >> 1 & 1);
      uint32_t y = (nib >> 2 & 1) + (nib >> 3 & 1);
      f[2 * i + half] = csubq(x + kQ - y);
    }
  }
  wipe(buf, sizeof buf);
}

// ---- K-PKE ----

// ek = ByteEncode_12(t̂) || rho, dk = ByteEncode_12(ŝ).
void pkeKeyGen(const uint8_t* d, uint8_t* ek, uint8_t* dk) {
  uint8_t g[64];
  const uint8_t k = kK;
  hashG(ByteView(d, 32), ByteView(&k, 1), g);
  const uint8_t* rho = g;
  const uint8_t* sigma = g + 32;

  Matrix a;
  expandMatrix(rho, a);
  Vec s, e;
  uint8_t nonce = 0;
  for (auto& p : s) sampleCbd(sigma, nonce++, p);
  for (auto& p : e) sampleCbd(sigma, nonce++, p);
  for (auto& p : s) ntt(p);
  for (auto& p : e) ntt(p);

  for (unsigned i = 0; i < kK; ++i) {
    Poly t = dotNtt(row(a, i), s);
    addPoly(t, e[i]);
    byteEncode(t, 12, ek + kPolyLen * i);
    byteEncode(s[i], 12, dk + kPolyLen * i);
  }
  std::memcpy(ek + kPolyLen * kK, rho, 32);
  wipe(g, sizeof g);
  wipe(s.data(), sizeof s);
  wipe(e.data(), sizeof e);
}

// c = ByteEncode_du(Compress_du(u)) || ByteEncode_dv(Compress_dv(v)). ek has passed the
// modulus check (or comes from our own decapsulation key).
void pkeEncrypt(const uint8_t* ek, const uint8_t* m, const uint8_t* r, uint8_t* c) {
  Vec t;
  for (unsigned i = 0; i < kK; ++i) byteDecode12(ek + kPolyLen * i, t[i]);
  Matrix a;
  expandMatrix(ek + kPolyLen * kK, a);

  Vec y, e1;
  Poly e2;
  uint8_t nonce = 0;
  for (auto& p : y) sampleCbd(r, nonce++, p);
  for (auto& p : e1) sampleCbd(r, nonce++, p);
  sampleCbd(r, nonce++, e2);
  for (auto& p : y) ntt(p);

  for (unsigned i = 0; i < kK; ++i) {
    Poly u = dotNtt(column(a, i), y);  // (Âᵀ ∘ ŷ)[i]
    invNtt(u);
    addPoly(u, e1[i]);
    compressPoly(u, kDu);
    byteEncode(u, kDu, c + kCtULen * i);
  }

  Poly v = dotNtt(all(t), y);
  invNtt(v);
  addPoly(v, e2);
  Poly mu;
  byteDecode(m, 1, mu);
  decompressPoly(mu, 1);
  addPoly(v, mu);
  compressPoly(v, kDv);
  byteEncode(v, kDv, c + kCtVOffset);

  wipe(y.data(), sizeof y);
  wipe(e1.data(), sizeof e1);
  wipe(e2.data(), sizeof e2);
  wipe(mu.data(), sizeof mu);
  wipe(v.data(), sizeof v);
}

void pkeDecrypt(const uint8_t* dk, const uint8_t* c, uint8_t* m) {
  Vec u, s;
  for (unsigned i = 0; i < kK; ++i) {
    byteDecode(c + kCtULen * i, kDu, u[i]);
    decompressPoly(u[i], kDu);
    ntt(u[i]);
    byteDecode12(dk + kPolyLen * i, s[i]);
  }
  Poly w = dotNtt(all(s), u);
  wipe(s.data(), sizeof s);
  invNtt(w);
  Poly v;
  byteDecode(c + kCtVOffset, kDv, v);
  decompressPoly(v, kDv);
  for (unsigned i = 0; i < kN; ++i) v[i] = subq(v[i], w[i]);
  compressPoly(v, 1);
  byteEncode(v, 1, m);
  wipe(w.data(), sizeof w);
  wipe(v.data(), sizeof v);
}

// ---- KEM ----

base::Error checkEncapsulationKey(ByteView ek) {
  if (ek.size() != kMLKEM768EncapsulationKeyLen) {
    return base::Errorf("cryptoutil: ml-kem-768 encapsulation key is {} octets, want {}", ek.size(),
                        kMLKEM768EncapsulationKeyLen);
  }
  // Modulus check: every 12-bit value below q, i.e. decoding and re-encoding is the identity.
  for (unsigned i = 0; i < kK; ++i) {
    Poly t;
    byteDecode(ek.data() + kPolyLen * i, 12, t);
    for (uint16_t x : t) {
      if (x >= kQ) return base::Error::New("cryptoutil: ml-kem-768 encapsulation key fails the modulus check");
    }
  }
  return {};
}

base::Result<MLKEMEncapsulation> encapsulate(ByteView ek, const uint8_t* m) {
  if (auto err = hashesAvailable()) return base::Fail(err);
  if (auto err = checkEncapsulationKey(ek)) return base::Fail(err);
  uint8_t h[32], kr[64];
  hashH(ek, h);
  hashG(ByteView(m, 32), ByteView(h, 32), kr);
  MLKEMEncapsulation out{Bytes(kMLKEM768CiphertextLen), Bytes(kr, kr + 32)};
  pkeEncrypt(ek.data(), m, kr + 32, out.ciphertext.data());
  wipe(kr, sizeof kr);
  return out;
}

// Keeps the compiler from turning a mask back into a branch.
inline uint8_t opaque(uint8_t v) {
#if defined(__GNUC__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

}  // namespace

base::Result<MLKEM768KeyPair> MLKEM768KeyFromSeeds(ByteView d, ByteView z) {
  for (ByteView seed : {d, z}) {
    if (seed.size() != kMLKEMSeedLen) {
      return base::Fail(base::Errorf("cryptoutil: ml-kem-768 seed is {} octets, want {}", seed.size(), kMLKEMSeedLen));
    }
  }
  if (auto err = hashesAvailable()) return base::Fail(err);
  MLKEM768KeyPair kp{Bytes(kMLKEM768EncapsulationKeyLen), Bytes(kMLKEM768DecapsulationKeyLen)};
  uint8_t* dk = kp.decapsulationKey.data();
  pkeKeyGen(d.data(), kp.encapsulationKey.data(), dk);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kPkeDkLen, kp.encapsulationKey.data(), kPkeEkLen);
  hashH(kp.encapsulationKey, dk + kPkeDkLen + kPkeEkLen);
  std::memcpy(dk + kPkeDkLen + kPkeEkLen + 32, z.data(), 32);
  return kp;
}

base::Result<MLKEM768KeyPair> MLKEM768GenerateKey() {
  uint8_t seeds[64];
  randomBytes(seeds);
  auto kp = MLKEM768KeyFromSeeds(ByteView(seeds, 32), ByteView(seeds + 32, 32));
  wipe(seeds, sizeof seeds);
  return kp;
}

base::Result<MLKEMEncapsulation> MLKEM768EncapsulateFrom(ByteView encapsulationKey, ByteView m) {
  if (m.size() != kMLKEMSeedLen) {
    return base::Fail(base::Errorf("cryptoutil: ml-kem-768 seed is {} octets, want {}", m.size(), kMLKEMSeedLen));
  }
  return encapsulate(encapsulationKey, m.data());
}

base::Result<MLKEMEncapsulation> MLKEM768Encapsulate(ByteView encapsulationKey) {
  uint8_t m[32];
  randomBytes(m);
  auto out = encapsulate(encapsulationKey, m);
  wipe(m, sizeof m);
  return out;
}

base::Result<Bytes> MLKEM768Decapsulate(ByteView decapsulationKey, ByteView ciphertext) {
  if (ciphertext.size() != kMLKEM768CiphertextLen) {
    return base::Fail(base::Errorf("cryptoutil: ml-kem-768 ciphertext is {} octets, want {}", ciphertext.size(),
                                   kMLKEM768CiphertextLen));
  }
  if (decapsulationKey.size() != kMLKEM768DecapsulationKeyLen) {
    return base::Fail(base::Errorf("cryptoutil: ml-kem-768 decapsulation key is {} octets, want {}",
                                   decapsulationKey.size(), kMLKEM768DecapsulationKeyLen));
  }
  if (auto err = hashesAvailable()) return base::Fail(err);
  const uint8_t* dkPke = decapsulationKey.data();
  const uint8_t* ekPke = dkPke + kPkeDkLen;
  const uint8_t* h = ekPke + kPkeEkLen;
  const uint8_t* z = h + 32;
  uint8_t hCheck[32];
  hashH(ByteView(ekPke, kPkeEkLen), hCheck);
  if (!SecretEqual(ByteView(hCheck, 32), ByteView(h, 32))) {
    return base::Fail(base::Error::New("cryptoutil: ml-kem-768 decapsulation key fails its hash check"));
  }

  uint8_t m[32], kr[64], kBar[32];
  pkeDecrypt(dkPke, ciphertext.data(), m);
  hashG(ByteView(m, 32), ByteView(h, 32), kr);
  shake256({ByteView(z, 32), ciphertext}, kBar, sizeof kBar);
  std::array<uint8_t, kMLKEM768CiphertextLen> c2;
  pkeEncrypt(ekPke, m, kr + 32, c2.data());

  // Implicit rejection: K' when the ciphertext re-encrypts to itself, else J(z || c),
  // chosen by a mask over every octet.
  uint32_t diff = 0;
  for (size_t i = 0; i < c2.size(); ++i) diff |= uint32_t{c2[i]} ^ ciphertext[i];
  uint8_t keep = opaque(static_cast<uint8_t>(-static_cast<int32_t>((diff - 1) >> 31)));  // 0xff when equal
  Bytes key(kMLKEMSharedSecretLen);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>((kr[i] & keep) | (kBar[i] & ~keep));
  wipe(m, sizeof m);
  wipe(kr, sizeof kr);
  wipe(kBar, sizeof kBar);
  return key;
}

}  // namespace kestrune::cryptoutil
