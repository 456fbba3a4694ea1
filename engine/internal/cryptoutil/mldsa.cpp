// ML-DSA in the order of FIPS 204: arithmetic mod q and the NTT, rounding, the samplers,
// the encodings, then key generation, signing and verification.
//
// Polynomials hold coefficients in [0, q) as uint32_t, signed values as their residues.
// Products use Montgomery reduction: the NTT's twiddle factors carry the factor R = 2^32,
// a product of two NTT-domain polynomials carries R^-1, and the inverse NTT's final scaling
// multiplies it back, so every inverse NTT here is applied to such a product (or a sum of
// them). Reductions are multiplications and masks only.
#include "engine/internal/cryptoutil/mldsa.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/internal/cryptoutil/gcry.h"

namespace kestrune::cryptoutil {

const base::Error ErrMLDSAVerifyFailed = base::Error::New("cryptoutil: ml-dsa signature verify failed");

namespace {

constexpr unsigned kN = 256;
constexpr uint32_t kQ = 8380417;
constexpr unsigned kD = 13;
constexpr unsigned kMaxK = 8;
constexpr unsigned kMaxL = 7;
constexpr size_t kTrLen = 64;
constexpr size_t kMuLen = 64;

struct Params {
  const char* name;  // lower case, for error texts
  unsigned k, l;
  uint32_t eta;
  unsigned tau;
  uint32_t beta;
  unsigned omega;
  unsigned gamma1Bits;  // gamma1 = 2^gamma1Bits
  uint32_t gamma2;
  size_t cTildeLen;  // lambda / 4

  constexpr uint32_t gamma1() const { return uint32_t{1} << gamma1Bits; }
  constexpr unsigned etaBits() const { return eta == 2 ? 3 : 4; }
  constexpr unsigned zBits() const { return gamma1Bits + 1; }
  constexpr unsigned w1Bits() const { return gamma2 == (kQ - 1) / 88 ? 6 : 4; }
  constexpr size_t pkLen() const { return 32 + 32 * 10 * k; }
  constexpr size_t skLen() const { return 128 + 32 * ((k + l) * etaBits() + kD * k); }
  constexpr size_t sigLen() const { return cTildeLen + 32 * zBits() * l + omega + k; }
};

constexpr Params kParams44{"ml-dsa-44", 4, 4, 2, 39, 78, 80, 17, (kQ - 1) / 88, 32};
constexpr Params kParams65{"ml-dsa-65", 6, 5, 4, 49, 196, 55, 19, (kQ - 1) / 32, 48};
constexpr Params kParams87{"ml-dsa-87", 8, 7, 2, 60, 120, 75, 19, (kQ - 1) / 32, 64};

const Params* paramsOf(MLDSAParams p) {
  switch (p) {
    case MLDSAParams::MLDSA44: return &kParams44;
    case MLDSAParams::MLDSA65: return &kParams65;
    case MLDSAParams::MLDSA87: return &kParams87;
  }
  return nullptr;
}

using Poly = std::array<uint32_t, kN>;

// ---- arithmetic mod q ----

// [0, 2q) -> [0, q) by a masked subtraction.
inline uint32_t csubq(uint32_t x) {
  int32_t r = static_cast<int32_t>(x) - static_cast<int32_t>(kQ);
  r += (r >> 31) & static_cast<int32_t>(kQ);
  return static_cast<uint32_t>(r);
}

inline uint32_t addq(uint32_t a, uint32_t b) {
  return csubq(a + b);
}
inline uint32_t subq(uint32_t a, uint32_t b) {
  return csubq(a + kQ - b);
}

// -q^-1 mod 2^32 by Newton's iteration (each step doubles the correct low bits).
constexpr uint32_t negQInv() {
  uint32_t x = kQ;  // correct to 3 bits, as q is odd
  for (int i = 0; i < 5; ++i) x *= 2 - kQ * x;
  return 0u - x;
}
constexpr uint32_t kNegQInv = negQInv();
static_assert(kQ * (0u - kNegQInv) == 1u);

// a b R^-1 mod q for a, b < q: (ab + m q) / 2^32 with m chosen to clear the low word; the
// quotient is below 2q.
inline uint32_t montMul(uint32_t a, uint32_t b) {
  uint64_t x = uint64_t{a} * b;
  uint32_t m = static_cast<uint32_t>(x) * kNegQInv;
  return csubq(static_cast<uint32_t>((x + uint64_t{m} * kQ) >> 32));
}

constexpr uint64_t powMod(uint64_t b, uint64_t e) {
  uint64_t r = 1;
  b %= kQ;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

constexpr uint64_t kR = (uint64_t{1} << 32) % kQ;

constexpr unsigned bitRev8(unsigned i) {
  unsigned r = 0;
  for (int b = 0; b < 8; ++b) r |= ((i >> b) & 1) << (7 - b);
  return r;
}

// zeta[i] = 1753^BitRev8(i) R mod q.
constexpr std::array<uint32_t, kN> makeZetas() {
  std::array<uint32_t, kN> z{};
  for (unsigned i = 0; i < kN; ++i) z[i] = static_cast<uint32_t>(powMod(1753, bitRev8(i)) * kR % kQ);
  return z;
}
constexpr std::array<uint32_t, kN> kZetas = makeZetas();
static_assert(powMod(1753, 256) == kQ - 1);  // 1753 is a primitive 512th root of unity

// R^2 / 256 mod q: the inverse NTT's scaling, which also cancels the R^-1 of a product.
constexpr uint32_t kInvNttScale = static_cast<uint32_t>(kR * kR % kQ * powMod(256, kQ - 2) % kQ);

void ntt(Poly& w) {
  unsigned m = 0;
  for (unsigned len = 128; len >= 1; len /= 2) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      uint32_t z = kZetas[++m];
      for (unsigned j = start; j < start + len; ++j) {
        uint32_t t = montMul(z, w[j + len]);
        w[j + len] = subq(w[j], t);
        w[j] = addq(w[j], t);
      }
    }
  }
}

void invNtt(Poly& w) {
  unsigned m = kN;
  for (unsigned len = 1; len < kN; len *= 2) {
    for (unsigned start = 0; start < kN; start += 2 * len) {
      uint32_t z = kQ - kZetas[--m];
      for (unsigned j = start; j < start + len; ++j) {
        uint32_t t = w[j];
        w[j] = addq(t, w[j + len]);
        w[j + len] = montMul(z, subq(t, w[j + len]));
      }
    }
  }
  for (auto& x : w) x = montMul(kInvNttScale, x);
}

void addPoly(Poly& f, const Poly& g) {
  for (unsigned i = 0; i < kN; ++i) f[i] = addq(f[i], g[i]);
}

void subPoly(Poly& f, const Poly& g) {
  for (unsigned i = 0; i < kN; ++i) f[i] = subq(f[i], g[i]);
}

// out = f ∘ g (NTT domain), carrying R^-1.
void mulPoly(Poly& out, const Poly& f, const Poly& g) {
  for (unsigned i = 0; i < kN; ++i) out[i] = montMul(f[i], g[i]);
}

// out = Σ_j row[j] ∘ v[j].
void dotPoly(Poly& out, const Poly* row, const Poly* v, unsigned n) {
  mulPoly(out, row[0], v[0]);
  for (unsigned j = 1; j < n; ++j)
    for (unsigned i = 0; i < kN; ++i) out[i] = addq(out[i], montMul(row[j][i], v[j][i]));
}

// |x mod± q| for x in [0, q).
inline uint32_t absCentered(uint32_t x) {
  uint32_t neg = kQ - x;
  uint32_t mask = static_cast<uint32_t>(static_cast<int32_t>((kQ - 1) / 2 - x) >> 31);  // ones when x > (q-1)/2
  return (x & ~mask) | (neg & mask);
}

// Whether some coefficient has |x| >= bound, looking at all of them.
bool exceeds(const Poly* v, unsigned n, uint32_t bound) {
  uint32_t acc = 0;
  for (unsigned j = 0; j < n; ++j)
    for (uint32_t x : v[j]) acc |= static_cast<uint32_t>(static_cast<int32_t>(bound - 1 - absCentered(x))) >> 31;
  return acc != 0;
}

// ---- rounding ----

// Power2Round: t = t1 2^13 + t0 with t0 in (-2^12, 2^12]; t0 returned mod q.
inline void power2Round(uint32_t t, uint32_t& t1, uint32_t& t0) {
  t1 = (t + (1u << (kD - 1)) - 1) >> kD;
  t0 = csubq(t + kQ - (t1 << kD));
}

// Decompose: r = r1 (2 gamma2) + r0 with r0 in (-gamma2, gamma2], except that the top value
// of r1 wraps to 0 (r0 one less). r1 = floor((r + gamma2 - 1) / (2 gamma2)), the quotient
// taken as a multiply by ceil(2^48 / (2 gamma2)): exact for dividends below 2^24.
struct Rounder {
  uint32_t gamma2;
  uint32_t top;  // (q - 1) / (2 gamma2)
  uint64_t recip;

  explicit Rounder(uint32_t g2)
      : gamma2(g2), top((kQ - 1) / (2 * g2)), recip(((uint64_t{1} << 48) + 2 * g2 - 1) / (2 * g2)) {}

  // r1, and r0 as a signed value.
  inline uint32_t decompose(uint32_t r, int32_t& r0) const {
    uint32_t r1 = static_cast<uint32_t>((uint64_t{r + gamma2 - 1} * recip) >> 48);
    r0 = static_cast<int32_t>(r) - static_cast<int32_t>(r1 * 2 * gamma2);
    uint32_t wrap = ((r1 ^ top) - 1) >> 31;  // 1 when r1 == top
    r1 &= wrap - 1;
    r0 -= static_cast<int32_t>(wrap);
    return r1;
  }
  inline uint32_t highBits(uint32_t r) const {
    int32_t r0;
    return decompose(r, r0);
  }
  // UseHint (verification only: public data).
  uint32_t useHint(bool h, uint32_t r) const {
    int32_t r0;
    uint32_t r1 = decompose(r, r0);
    if (!h) return r1;
    if (r0 > 0) return r1 + 1 == top ? 0 : r1 + 1;
    return r1 == 0 ? top - 1 : r1 - 1;
  }
};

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
  for (int algo : {GCRY_MD_SHAKE128, GCRY_MD_SHAKE256}) {
    if (gcry_error_t e = gcry_md_test_algo(algo)) {
      return base::Errorf("cryptoutil: ml-dsa needs {}: {}", gcry_md_algo_name(algo), base::wrap(gcry::libError(e)));
    }
  }
  return {};
}

// A SHAKE instance squeezed in pieces (gcry_md_extract continues where it stopped); reset
// starts a new message on the same handle.
class Shake {
 public:
  explicit Shake(int algo) : algo_(algo), h_(openMd(algo)) {}
  ~Shake() { gcry_md_close(h_); }
  Shake(const Shake&) = delete;
  Shake& operator=(const Shake&) = delete;
  void reset() { gcry_md_reset(h_); }
  Shake& write(ByteView b) {
    gcry_md_write(h_, b.data(), b.size());
    return *this;
  }
  Shake& write(const void* p, size_t n) {
    gcry_md_write(h_, p, n);
    return *this;
  }
  void read(uint8_t* out, size_t n) {
    if (gcry_md_extract(h_, algo_, out, n)) std::abort();
  }

 private:
  int algo_;
  gcry_md_hd_t h_;
};

void wipe(void* p, size_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  while (n--) *b++ = 0;
}

// ---- samplers ----

// RejNTTPoly(rho || s || r): 23-bit values below q from SHAKE128. Public input.
void rejNttPoly(Shake& xof, const uint8_t* rho, uint8_t s, uint8_t r, Poly& a) {
  const uint8_t sr[2] = {s, r};
  xof.reset();
  xof.write(rho, 32).write(sr, 2);
  uint8_t buf[168];  // one SHAKE128 block, a multiple of 3
  unsigned n = 0;
  while (n < kN) {
    xof.read(buf, sizeof buf);
    for (size_t p = 0; p < sizeof buf && n < kN; p += 3) {
      uint32_t z = buf[p] | uint32_t{buf[p + 1]} << 8 | (uint32_t{buf[p + 2]} & 0x7f) << 16;
      if (z < kQ) a[n++] = z;
    }
  }
}

// ExpandA: Â[r][s] = RejNTTPoly(rho || s || r), stored row-major with stride kMaxL.
void expandA(const Params& p, const uint8_t* rho, Poly* a) {
  Shake xof(GCRY_MD_SHAKE128);
  for (unsigned r = 0; r < p.k; ++r)
    for (unsigned s = 0; s < p.l; ++s)
      rejNttPoly(xof, rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r), a[r * kMaxL + s]);
}

// RejBoundedPoly(rho' || nonce): nibbles below 15 (eta 2) or 9 (eta 4) give eta - (b mod 5)
// or eta - b. The nibbles are secret: a rejected one only leaves the write index where it
// is, so the loop's length tells how many were rejected and nothing about the kept values.
void rejBoundedPoly(Shake& h, const Params& p, const uint8_t* rhoPrime, uint16_t nonce, Poly& f) {
  const uint8_t nb[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  h.reset();
  h.write(rhoPrime, 64).write(nb, 2);
  uint8_t buf[136];  // one SHAKE256 block
  const uint32_t limit = p.eta == 2 ? 15 : 9;
  unsigned n = 0;
  while (n < kN) {
    h.read(buf, sizeof buf);
    for (size_t i = 0; i < sizeof buf && n < kN; ++i) {
      for (uint32_t b : {uint32_t{buf[i]} & 15, uint32_t{buf[i]} >> 4}) {
        if (n == kN) break;
        uint32_t mod5 = b - 5 * ((b * 205) >> 10);  // exact for b < 16
        uint32_t v = p.eta == 2 ? 2 + kQ - mod5 : 4 + kQ - b;
        uint32_t keep = (b - limit) >> 31;  // 1 when b < limit
        f[n] = csubq(v);
        n += keep;
      }
    }
  }
  wipe(buf, sizeof buf);
}

// ExpandS: s1[r] from nonce r, s2[r] from nonce l + r.
void expandS(const Params& p, const uint8_t* rhoPrime, Poly* s1, Poly* s2) {
  Shake h(GCRY_MD_SHAKE256);
  for (unsigned r = 0; r < p.l; ++r) rejBoundedPoly(h, p, rhoPrime, static_cast<uint16_t>(r), s1[r]);
  for (unsigned r = 0; r < p.k; ++r) rejBoundedPoly(h, p, rhoPrime, static_cast<uint16_t>(p.l + r), s2[r]);
}

// ExpandMask: y[r] = gamma1 - (zBits-bit value) from SHAKE256(rho'' || kappa + r).
void expandMask(Shake& h, const Params& p, const uint8_t* rhoPP, uint16_t kappa, Poly* y) {
  const unsigned bits = p.zBits();
  uint8_t buf[32 * 20];
  for (unsigned r = 0; r < p.l; ++r) {
    const uint16_t nonce = static_cast<uint16_t>(kappa + r);
    const uint8_t nb[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
    h.reset();
    h.write(rhoPP, 64).write(nb, 2);
    h.read(buf, 32 * bits);
    uint64_t acc = 0;
    unsigned have = 0;
    const uint8_t* in = buf;
    for (auto& x : y[r]) {
      while (have < bits) {
        acc |= uint64_t{*in++} << have;
        have += 8;
      }
      uint32_t v = static_cast<uint32_t>(acc & ((uint64_t{1} << bits) - 1));
      acc >>= bits;
      have -= bits;
      x = csubq(p.gamma1() + kQ - v);
    }
  }
  wipe(buf, sizeof buf);
}

// SampleInBall(c~): tau coefficients ±1 placed by a Fisher-Yates shuffle. The positions and
// signs of a rejected candidate stay secret, so each swap touches every slot with masks;
// the only branch is on rejected position bytes.
void sampleInBall(Shake& h, const Params& p, ByteView cTilde, Poly& c) {
  h.reset();
  h.write(cTilde);
  uint8_t buf[136];
  h.read(buf, sizeof buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= uint64_t{buf[i]} << (8 * i);
  size_t pos = 8;
  c.fill(0);
  for (unsigned i = kN - p.tau; i < kN; ++i) {
    uint32_t j;
    do {
      if (pos == sizeof buf) {
        h.read(buf, sizeof buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    const uint32_t bit = static_cast<uint32_t>(signs & 1);
    signs >>= 1;
    const uint32_t sign = 1 + (kQ - 2) * bit;  // 1 or q - 1
    uint32_t cj = 0;
    for (uint32_t t = 0; t <= i; ++t) {
      uint32_t eq = 0u - (((t ^ j) - 1) >> 31);  // ones when t == j
      cj |= c[t] & eq;
    }
    c[i] = cj;
    for (uint32_t t = 0; t <= i; ++t) {
      uint32_t eq = 0u - (((t ^ j) - 1) >> 31);
      c[t] = (c[t] & ~eq) | (sign & eq);
    }
  }
  wipe(buf, sizeof buf);
}

// ---- encodings ----

// Packs 256 values of `bits` bits each, least significant bit first.
void packBits(const Poly& f, unsigned bits, uint8_t* out) {
  uint64_t acc = 0;
  unsigned have = 0;
  for (uint32_t x : f) {
    acc |= uint64_t{x} << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

void unpackBits(const uint8_t* in, unsigned bits, Poly& f) {
  uint64_t acc = 0;
  unsigned have = 0;
  for (auto& x : f) {
    while (have < bits) {
      acc |= uint64_t{*in++} << have;
      have += 8;
    }
    x = static_cast<uint32_t>(acc & ((uint64_t{1} << bits) - 1));
    acc >>= bits;
    have -= bits;
  }
}

// BitPack(w, a, b): b - w_i in `bits` bits (w_i mod q in, b - w_i in [0, a + b]).
void packCentered(const Poly& f, uint32_t b, unsigned bits, uint8_t* out) {
  Poly t;
  for (unsigned i = 0; i < kN; ++i) t[i] = csubq(b + kQ - f[i]);
  packBits(t, bits, out);
  wipe(t.data(), sizeof t);
}

// BitUnpack: w_i = b - value, mod q.
void unpackCentered(const uint8_t* in, uint32_t b, unsigned bits, Poly& f) {
  unpackBits(in, bits, f);
  for (auto& x : f) x = csubq(b + kQ - x);
}

// HintBitUnpack; false for an encoding that is not the canonical one of some hint.
bool unpackHints(const Params& p, const uint8_t* y, Poly* h) {
  unsigned index = 0;
  for (unsigned i = 0; i < p.k; ++i) {
    h[i].fill(0);
    const unsigned end = y[p.omega + i];
    if (end < index || end > p.omega) return false;
    const unsigned first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
    }
  }
  for (unsigned i = index; i < p.omega; ++i) {
    if (y[i] != 0) return false;
  }
  return true;
}

// ---- working storage ----

// One heap block per call instead of 100 KiB of stack; the secret parts are wiped.
struct Work {
  Poly a[kMaxK * kMaxL];                 // Â, row-major with stride kMaxL
  Poly s1[kMaxL], s2[kMaxK], t0[kMaxK];  // NTT domain when signing
  Poly y[kMaxL], yHat[kMaxL], w[kMaxK];
  Poly c, tmp, tmp2;
  Poly h[kMaxK];

  void wipeSecrets() {
    for (Poly* group : {s1, yHat, y}) wipe(group, sizeof(Poly) * kMaxL);
    for (Poly* group : {s2, t0, w, h}) wipe(group, sizeof(Poly) * kMaxK);
    for (Poly* one : {&c, &tmp, &tmp2}) wipe(one->data(), sizeof(Poly));
  }
};

struct WorkDeleter {
  void operator()(Work* w) const {
    w->wipeSecrets();
    delete w;
  }
};
using WorkPtr = std::unique_ptr<Work, WorkDeleter>;
WorkPtr newWork() {
  return WorkPtr(new Work);
}

// ---- key generation ----

void keyGen(const Params& p, const uint8_t* xi, uint8_t* pk, uint8_t* sk) {
  WorkPtr wk = newWork();
  uint8_t seeds[128];  // rho || rho' || K
  const uint8_t kl[2] = {static_cast<uint8_t>(p.k), static_cast<uint8_t>(p.l)};
  {
    Shake h(GCRY_MD_SHAKE256);
    h.write(xi, 32).write(kl, 2);
    h.read(seeds, sizeof seeds);
  }
  const uint8_t* rho = seeds;
  const uint8_t* rhoPrime = seeds + 32;
  const uint8_t* key = seeds + 96;

  expandA(p, rho, wk->a);
  expandS(p, rhoPrime, wk->s1, wk->s2);
  for (unsigned j = 0; j < p.l; ++j) {
    wk->yHat[j] = wk->s1[j];
    ntt(wk->yHat[j]);
  }

  // pk = rho || t1 (10 bits each); t0 goes to the secret key.
  std::memcpy(pk, rho, 32);
  for (unsigned i = 0; i < p.k; ++i) {
    Poly& t = wk->w[i];
    dotPoly(t, &wk->a[i * kMaxL], wk->yHat, p.l);
    invNtt(t);
    addPoly(t, wk->s2[i]);
    for (unsigned n = 0; n < kN; ++n) power2Round(t[n], wk->tmp[n], wk->t0[i][n]);
    packBits(wk->tmp, 10, pk + 32 + 320 * i);
  }

  // sk = rho || K || tr || s1 || s2 || t0.
  uint8_t* out = sk;
  std::memcpy(out, rho, 32);
  std::memcpy(out + 32, key, 32);
  {
    Shake h(GCRY_MD_SHAKE256);
    h.write(pk, p.pkLen());
    h.read(out + 64, kTrLen);
  }
  out += 128;
  const unsigned eb = p.etaBits();
  for (unsigned j = 0; j < p.l; ++j, out += 32 * eb) packCentered(wk->s1[j], p.eta, eb, out);
  for (unsigned i = 0; i < p.k; ++i, out += 32 * eb) packCentered(wk->s2[i], p.eta, eb, out);
  for (unsigned i = 0; i < p.k; ++i, out += 32 * kD) packCentered(wk->t0[i], 1u << (kD - 1), kD, out);
  wipe(seeds, sizeof seeds);
}

// ---- signing ----

// mu = H(tr || M') with M' = 0 || len(ctx) || ctx || M.
void messageRepresentative(const uint8_t* tr, ByteView message, ByteView context, uint8_t* mu) {
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(context.size())};
  Shake h(GCRY_MD_SHAKE256);
  h.write(tr, kTrLen).write(prefix, 2).write(context).write(message);
  h.read(mu, kMuLen);
}

// c~ = H(mu || w1Encode(w1)).
void commitmentHash(Shake& h, const Params& p, const uint8_t* mu, const Poly* w1, uint8_t* cTilde) {
  uint8_t enc[32 * 6];
  h.reset();
  h.write(mu, kMuLen);
  for (unsigned i = 0; i < p.k; ++i) {
    packBits(w1[i], p.w1Bits(), enc);
    h.write(enc, 32 * p.w1Bits());
  }
  h.read(cTilde, p.cTildeLen);
  wipe(enc, sizeof enc);  // w1 of a rejected candidate stays secret
}

void signInternal(const Params& p, const uint8_t* sk, ByteView message, ByteView context, const uint8_t* rnd,
                  uint8_t* sig) {
  WorkPtr wk = newWork();
  const uint8_t* rho = sk;
  const uint8_t* key = sk + 32;
  const uint8_t* tr = sk + 64;
  const uint8_t* in = sk + 128;
  const unsigned eb = p.etaBits();
  for (unsigned j = 0; j < p.l; ++j, in += 32 * eb) unpackCentered(in, p.eta, eb, wk->s1[j]);
  for (unsigned i = 0; i < p.k; ++i, in += 32 * eb) unpackCentered(in, p.eta, eb, wk->s2[i]);
  for (unsigned i = 0; i < p.k; ++i, in += 32 * kD) unpackCentered(in, 1u << (kD - 1), kD, wk->t0[i]);
  for (unsigned j = 0; j < p.l; ++j) ntt(wk->s1[j]);
  for (unsigned i = 0; i < p.k; ++i) ntt(wk->s2[i]);
  for (unsigned i = 0; i < p.k; ++i) ntt(wk->t0[i]);
  expandA(p, rho, wk->a);

  uint8_t mu[kMuLen], rhoPP[64];
  messageRepresentative(tr, message, context, mu);
  {
    Shake h(GCRY_MD_SHAKE256);
    h.write(key, 32).write(rnd, 32).write(mu, kMuLen);
    h.read(rhoPP, sizeof rhoPP);
  }

  const Rounder round(p.gamma2);
  const uint32_t gamma1 = p.gamma1();
  Shake xof(GCRY_MD_SHAKE256);  // reset for each use in the loop
  Poly* w1 = wk->h;             // the hint's storage holds w1 until the hint is made
  for (uint16_t kappa = 0;; kappa = static_cast<uint16_t>(kappa + p.l)) {
    expandMask(xof, p, rhoPP, kappa, wk->y);
    for (unsigned j = 0; j < p.l; ++j) {
      wk->yHat[j] = wk->y[j];
      ntt(wk->yHat[j]);
    }
    for (unsigned i = 0; i < p.k; ++i) {
      dotPoly(wk->w[i], &wk->a[i * kMaxL], wk->yHat, p.l);
      invNtt(wk->w[i]);
      for (unsigned n = 0; n < kN; ++n) w1[i][n] = round.highBits(wk->w[i][n]);
    }
    commitmentHash(xof, p, mu, w1, sig);
    sampleInBall(xof, p, ByteView(sig, p.cTildeLen), wk->c);
    ntt(wk->c);

    // z = y + c s1, then w - c s2 and its low bits.
    for (unsigned j = 0; j < p.l; ++j) {
      mulPoly(wk->tmp, wk->c, wk->s1[j]);
      invNtt(wk->tmp);
      addPoly(wk->y[j], wk->tmp);
    }
    const Poly* z = wk->y;
    uint32_t lowTooBig = 0;
    for (unsigned i = 0; i < p.k; ++i) {
      mulPoly(wk->tmp, wk->c, wk->s2[i]);
      invNtt(wk->tmp);
      subPoly(wk->w[i], wk->tmp);
      for (uint32_t x : wk->w[i]) {
        int32_t r0;
        round.decompose(x, r0);
        uint32_t a = static_cast<uint32_t>((r0 ^ (r0 >> 31)) - (r0 >> 31));  // |r0| without a branch
        lowTooBig |= static_cast<uint32_t>(static_cast<int32_t>(p.gamma2 - p.beta - 1 - a)) >> 31;
      }
    }
    if (exceeds(z, p.l, gamma1 - p.beta) || lowTooBig) continue;

    // h = MakeHint(-c t0, w - c s2 + c t0): HighBits(w - c s2 + c t0) != HighBits(w - c s2).
    unsigned ones = 0;
    bool ct0TooBig = false;
    for (unsigned i = 0; i < p.k; ++i) {
      mulPoly(wk->tmp, wk->c, wk->t0[i]);
      invNtt(wk->tmp);
      ct0TooBig |= exceeds(&wk->tmp, 1, p.gamma2);
      for (unsigned n = 0; n < kN; ++n) {
        uint32_t a = round.highBits(addq(wk->w[i][n], wk->tmp[n]));
        uint32_t b = round.highBits(wk->w[i][n]);
        uint32_t d = a ^ b;
        uint32_t bit = (d | (0u - d)) >> 31;
        wk->h[i][n] = bit;
        ones += bit;
      }
    }
    if (ct0TooBig || ones > p.omega) continue;

    // sigma = c~ || BitPack(z, gamma1 - 1, gamma1) || HintBitPack(h); the hint is public now.
    uint8_t* out = sig + p.cTildeLen;
    for (unsigned j = 0; j < p.l; ++j, out += 32 * p.zBits()) packCentered(z[j], gamma1, p.zBits(), out);
    std::memset(out, 0, p.omega + p.k);
    unsigned index = 0;
    for (unsigned i = 0; i < p.k; ++i) {
      for (unsigned n = 0; n < kN; ++n) {
        if (wk->h[i][n]) out[index++] = static_cast<uint8_t>(n);
      }
      out[p.omega + i] = static_cast<uint8_t>(index);
    }
    break;
  }
  wipe(mu, sizeof mu);
  wipe(rhoPP, sizeof rhoPP);
}

// ---- verification ----

bool verifyInternal(const Params& p, const uint8_t* pk, ByteView message, ByteView context, const uint8_t* sig) {
  WorkPtr wk = newWork();
  const uint8_t* cTilde = sig;
  const uint8_t* in = sig + p.cTildeLen;
  const uint32_t gamma1 = p.gamma1();
  for (unsigned j = 0; j < p.l; ++j, in += 32 * p.zBits()) unpackCentered(in, gamma1, p.zBits(), wk->y[j]);
  if (!unpackHints(p, in, wk->h)) return false;
  if (exceeds(wk->y, p.l, gamma1 - p.beta)) return false;

  expandA(p, pk, wk->a);
  uint8_t tr[kTrLen], mu[kMuLen];
  {
    Shake h(GCRY_MD_SHAKE256);
    h.write(pk, p.pkLen());
    h.read(tr, sizeof tr);
  }
  messageRepresentative(tr, message, context, mu);
  Shake xof(GCRY_MD_SHAKE256);
  sampleInBall(xof, p, ByteView(cTilde, p.cTildeLen), wk->c);
  ntt(wk->c);
  for (unsigned j = 0; j < p.l; ++j) ntt(wk->y[j]);

  // w'approx = Â z - c t1 2^13, then w1' = UseHint(h, w'approx).
  const Rounder round(p.gamma2);
  for (unsigned i = 0; i < p.k; ++i) {
    Poly& w = wk->w[i];
    dotPoly(w, &wk->a[i * kMaxL], wk->y, p.l);
    unpackBits(pk + 32 + 320 * i, 10, wk->tmp);
    for (auto& x : wk->tmp) x <<= kD;
    ntt(wk->tmp);
    mulPoly(wk->tmp2, wk->c, wk->tmp);
    subPoly(w, wk->tmp2);
    invNtt(w);
    for (unsigned n = 0; n < kN; ++n) w[n] = round.useHint(wk->h[i][n] != 0, w[n]);
  }
  uint8_t cTilde2[64];
  commitmentHash(xof, p, mu, wk->w, cTilde2);
  return std::memcmp(cTilde, cTilde2, p.cTildeLen) == 0;
}

base::Error checkParams(const Params* p, MLDSAParams which) {
  if (!p) return base::Errorf("cryptoutil: unknown ml-dsa parameter set {}", static_cast<int>(which));
  return hashesAvailable();
}

base::Error checkContext(ByteView context) {
  if (context.size() > kMLDSAMaxContextLen) {
    return base::Errorf("cryptoutil: ml-dsa context is {} octets, at most {}", context.size(), kMLDSAMaxContextLen);
  }
  return {};
}

}  // namespace

MLDSASizes MLDSASizesOf(MLDSAParams which) {
  const Params* p = paramsOf(which);
  if (!p) return {};
  return {p->pkLen(), p->skLen(), p->sigLen()};
}

static_assert(kParams44.pkLen() == 1312 && kParams44.skLen() == 2560 && kParams44.sigLen() == 2420);
static_assert(kParams65.pkLen() == 1952 && kParams65.skLen() == 4032 && kParams65.sigLen() == 3309);
static_assert(kParams87.pkLen() == 2592 && kParams87.skLen() == 4896 && kParams87.sigLen() == 4627);

std::string_view MLDSAName(MLDSAParams which) {
  switch (which) {
    case MLDSAParams::MLDSA44: return "ML-DSA-44";
    case MLDSAParams::MLDSA65: return "ML-DSA-65";
    case MLDSAParams::MLDSA87: return "ML-DSA-87";
  }
  return "ML-DSA";
}

base::Result<MLDSAKeyPair> MLDSAKeyFromSeed(MLDSAParams which, ByteView xi) {
  const Params* p = paramsOf(which);
  if (auto err = checkParams(p, which)) return base::Fail(err);
  if (xi.size() != kMLDSASeedLen) {
    return base::Fail(base::Errorf("cryptoutil: ml-dsa seed is {} octets, want {}", xi.size(), kMLDSASeedLen));
  }
  MLDSAKeyPair kp{Bytes(p->pkLen()), Bytes(p->skLen())};
  keyGen(*p, xi.data(), kp.publicKey.data(), kp.privateKey.data());
  return kp;
}

base::Result<MLDSAKeyPair> MLDSAGenerateKey(MLDSAParams which) {
  uint8_t xi[kMLDSASeedLen];
  randomBytes(xi);
  auto kp = MLDSAKeyFromSeed(which, xi);
  wipe(xi, sizeof xi);
  return kp;
}

base::Result<Bytes> MLDSASignWith(MLDSAParams which, ByteView privateKey, ByteView message, ByteView context,
                                  ByteView rnd) {
  const Params* p = paramsOf(which);
  if (auto err = checkParams(p, which)) return base::Fail(err);
  if (privateKey.size() != p->skLen()) {
    return base::Fail(
        base::Errorf("cryptoutil: {} private key is {} octets, want {}", p->name, privateKey.size(), p->skLen()));
  }
  if (auto err = checkContext(context)) return base::Fail(err);
  if (rnd.size() != kMLDSARandomLen) {
    return base::Fail(base::Errorf("cryptoutil: ml-dsa rnd is {} octets, want {}", rnd.size(), kMLDSARandomLen));
  }
  Bytes sig(p->sigLen());
  signInternal(*p, privateKey.data(), message, context, rnd.data(), sig.data());
  return sig;
}

base::Result<Bytes> MLDSASign(MLDSAParams which, ByteView privateKey, ByteView message, ByteView context) {
  uint8_t rnd[kMLDSARandomLen];
  randomBytes(rnd);
  auto sig = MLDSASignWith(which, privateKey, message, context, rnd);
  wipe(rnd, sizeof rnd);
  return sig;
}

base::Result<void> MLDSAVerify(MLDSAParams which, ByteView publicKey, ByteView message, ByteView context,
                               ByteView signature) {
  const Params* p = paramsOf(which);
  if (auto err = checkParams(p, which)) return base::Fail(err);
  if (publicKey.size() != p->pkLen()) {
    return base::Fail(
        base::Errorf("cryptoutil: {} public key is {} octets, want {}", p->name, publicKey.size(), p->pkLen()));
  }
  if (signature.size() != p->sigLen()) {
    return base::Fail(
        base::Errorf("cryptoutil: {} signature is {} octets, want {}", p->name, signature.size(), p->sigLen()));
  }
  if (auto err = checkContext(context)) return base::Fail(err);
  if (!verifyInternal(*p, publicKey.data(), message, context, signature.data())) {
    return base::Fail(ErrMLDSAVerifyFailed);
  }
  return {};
}

}  // namespace kestrune::cryptoutil
