/*
 * Elliptic-curve key exchange over libgcrypt, for the NIST curves and X25519 behind one class.
 * Generate draws or takes the private key, stores it and returns the public value; ComputeSecret
 * then checks the peer's value and multiplies it by the stored key. Both branch on the curve,
 * because X25519 works on raw 32-octet strings while the NIST curves go through big integers and
 * points. Until Generate has succeeded once, ComputeSecret returns an error.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "engine/internal/cryptoutil/dh.h"
#include "engine/internal/cryptoutil/gcry.h"

namespace kestrune::cryptoutil {

namespace {

const base::Error ErrNoECDHKey = base::Error::New("cryptoutil: DH private key not generated");
// RFC 7748 section 6.1 / RFC 8031 section 2.3: libgcrypt computes X25519 for any input,
// so the all-zero result of a low-order peer value is refused here.
const base::Error ErrX25519LowOrder = base::Error::New("cryptoutil: X25519 low-order peer value");

constexpr uint8_t kUncompressed = 0x04;

// Puts a common prefix before the reason and wraps it, so the cause can still be found with
// errors::Is.
base::Error invalidPeer(base::Error reason) {
  return base::Errorf("cryptoutil: invalid peer public key: {}", base::wrap(std::move(reason)));
}

struct CurveInfo {
  const char* name;
  // Octets of one coordinate, rounded up: 521 bits need 66. It also sets the length of the NIST
  // shared secret.
  size_t coordLen;
};

CurveInfo curveInfo(Curve c) {
  switch (c) {
    case Curve::P256: return {"NIST P-256", 32};
    case Curve::P384: return {"NIST P-384", 48};
    case Curve::P521: return {"NIST P-521", 66};
    case Curve::X25519: return {"Curve25519", 32};
  }
  // Reached only by a value outside the enumerators; the return keeps the function defined for it.
  return {"NIST P-256", 32};
}

class ecdhGroup final : public DHGroup {
 public:
  ecdhGroup(Curve curve, bool stripPointPrefix)
      : curve_(curve), stripPointPrefix_(stripPointPrefix), info_(curveInfo(curve)) {
    // Has to come before any other libgcrypt call, and each group is built through this
    // constructor.
    gcry::ensureInit();
  }

  // Takes effect only if called before Generate, which is where the value is read.
  void setFixed(ByteView priv) { fixed_.assign(priv.begin(), priv.end()); }

  ~ecdhGroup() override {
    std::fill(fixed_.begin(), fixed_.end(), 0); std::fill(x25519Priv_.begin(), x25519Priv_.end(), 0); }

  base::Result<Bytes> Generate() override {
    if (curve_ == Curve::X25519) return generateX25519();
    return generateNIST();
  }

  base::Result<Bytes> ComputeSecret(ByteView peer) override {
    if (!generated_) return base::Fail(ErrNoECDHKey);
    if (curve_ == Curve::X25519) return computeX25519(peer);
    return computeNIST(peer);
  }

 private:
  // RFC 7748: the private key is 32 random octets (clamped inside the scalar
  // multiplication); the public key is X25519(k, 9).
  base::Result<Bytes> generateX25519() {
    // Only a fixed value of exactly 32 octets is used. With any other length, including the empty
    // default, the key is drawn at random.
    if (fixed_.size() == x25519Priv_.size()) {
      std::copy(fixed_.begin(), fixed_.end(), x25519Priv_.begin());
    } else {
      gcry_randomize(x25519Priv_.data(), x25519Priv_.size(), GCRY_STRONG_RANDOM);
    }
    std::array<uint8_t, 32> base{};
    base[0] = 9;
    Bytes pub(32);
    if (gpg_error_t e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, pub.data(), x25519Priv_.data(), base.data())) {
      return base::Fail(gcry::libError(e));
    }
    generated_ = true;
    return pub;
  }

  base::Result<Bytes> computeX25519(ByteView peer) {
    // The multiplication gets bare pointers and reads 32 octets, so the length has to be settled
    // here.
    if (peer.size() != 32) return base::Fail(invalidPeer(gcry::libError(GPG_ERR_INV_OBJ)));
    Bytes secret(32);
    if (gpg_error_t e = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, secret.data(), x25519Priv_.data(), peer.data())) {
      return base::Fail(gcry::libError(e));
    }
    // ORs all octets together without leaving early, so the time does not show where the first
    // non-zero octet of the secret is.
    uint8_t acc = 0;
    for (uint8_t b : secret) acc |= b;
    if (acc == 0) return base::Fail(ErrX25519LowOrder);
    return secret;
  }

  base::Error openCurve(gcry::Ctx& ctx) const {
    if (gpg_error_t e = gcry_mpi_ec_new(&ctx.c, nullptr, info_.name)) {
      ctx.c = nullptr;
      return gcry::libError(e);
    }
    return {};
  }

  // Private scalar d uniform in [1, n - 1] by rejection; public Q = d * G, uncompressed.
  base::Result<Bytes> generateNIST() {
    gcry::Ctx ctx;
    if (base::Error e = openCurve(ctx)) return base::Fail(e);
    gcry::Mpi n(gcry_mpi_ec_get_mpi("n", ctx.c, 1));
    gcry::Point g(gcry_mpi_ec_get_point("g", ctx.c, 1));
    const unsigned nbits = gcry_mpi_get_nbits(n.m);
    Bytes buf((nbits + 7) / 8);
    // Clears the bits above the length of n in the first octet. P-521 has 521 % 8 = 1, so the mask
    // is (1 << 1) - 1 = 1; for P-256 the remainder is 0 and the whole octet is kept.
    const uint8_t topMask = nbits % 8 == 0 ? 0xFF : static_cast<uint8_t>((1u << (nbits % 8)) - 1);
    gcry::Mpi d;
    if (!fixed_.empty()) {
      d = gcry::mpiFromBytes(fixed_);
    } else {
      // Reducing a too-large draw mod n would favour small scalars, so it is thrown away instead.
      // n has its top bit set within the masked width, so a draw is accepted about half the time
      // or more.
      do {
        gcry_randomize(buf.data(), buf.size(), GCRY_STRONG_RANDOM);
        buf[0] &= topMask;
        d = gcry::mpiFromBytes(buf);
      } while (gcry_mpi_cmp_ui(d.m, 0) == 0 || gcry_mpi_cmp(d.m, n.m) >= 0);
    }
    std::fill(buf.begin(), buf.end(), 0);

    gcry::Point q(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(q.p, d.m, g.p, ctx.c);
    gcry::Mpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
    if (gcry_mpi_ec_get_affine(x.m, y.m, q.p, ctx.c) != 0) return base::Fail(gcry::libError(GPG_ERR_INTERNAL));
    // The key is stored and the flag set only once the public point is known to be good, so an
    // early error leaves the object's state unchanged.
    priv_ = std::move(d);
    generated_ = true;

    // Each coordinate gets a fixed width with leading zeros kept, so the receiver can split x | y
    // in the middle.
    const size_t c = info_.coordLen;
    Bytes pub(1 + 2 * c);
    pub[0] = kUncompressed;
    gcry::mpiToBytes(x, std::span<uint8_t>(pub.data() + 1, c));
    gcry::mpiToBytes(y, std::span<uint8_t>(pub.data() + 1 + c, c));
    if (stripPointPrefix_ && pub[0] == kUncompressed) pub.erase(pub.begin());
    return pub;
  }

  base::Result<Bytes> computeNIST(ByteView peer) {
    Bytes enc;
    enc.reserve(peer.size() + 1);
    // Puts the missing prefix back, so one set of checks serves both wire forms. For P-256 a valid
    // enc has 1 + 2 * 32 = 65 octets.
    if (stripPointPrefix_) enc.push_back(kUncompressed);
    enc.insert(enc.end(), peer.begin(), peer.end());

    gcry::Ctx ctx;
    if (base::Error e = openCurve(ctx)) return base::Fail(e);
    const size_t c = info_.coordLen;
    // Only the uncompressed form with both coordinates below p is a well-formed point.
    if (enc.size() != 1 + 2 * c || enc[0] != kUncompressed) {
      return base::Fail(invalidPeer(gcry::libError(GPG_ERR_INV_OBJ)));
    }
    gcry::Mpi p(gcry_mpi_ec_get_mpi("p", ctx.c, 1));
    gcry::Mpi x = gcry::mpiFromBytes(ByteView(enc).subspan(1, c));
    gcry::Mpi y = gcry::mpiFromBytes(ByteView(enc).subspan(1 + c, c));
    // A coordinate of p or more would be a second encoding of a smaller one, so it is refused and
    // not reduced.
    if (gcry_mpi_cmp(x.m, p.m) >= 0 || gcry_mpi_cmp(y.m, p.m) >= 0) {
      return base::Fail(invalidPeer(base::Error::New("coordinate not below the field prime")));
    }
    gcry::Point q(gcry_mpi_point_new(0));
    gcry::Mpi one(gcry_mpi_set_ui(nullptr, 1));
    // With z = 1 the projective point is the affine pair (x, y) itself.
    gcry_mpi_point_set(q.p, x.m, y.m, one.m);
    // Must come before the multiplication: the private scalar may only meet points of this curve,
    // since a point of another curve can have a small order and its product would then reveal part
    // of the scalar.
    if (!gcry_mpi_ec_curve_point(q.p, ctx.c)) {
      return base::Fail(invalidPeer(base::Error::New("point not on curve")));
    }

    gcry::Point s(gcry_mpi_point_new(0));
    gcry_mpi_ec_mul(s.p, priv_.m, q.p, ctx.c);
    // The shared secret is the x coordinate alone, so y is not requested.
    gcry::Mpi sx(gcry_mpi_new(0));
    // The NIST curves have cofactor 1, so a valid peer point never gives infinity; keep
    // the check anyway rather than emit a zero secret.
    if (gcry_mpi_ec_get_affine(sx.m, nullptr, s.p, ctx.c) != 0) return base::Fail(gcry::libError(GPG_ERR_INV_DATA));
    Bytes secret(c);
    gcry::mpiToBytes(sx, secret);
    return secret;
  }

  Curve curve_;
  bool stripPointPrefix_;
  CurveInfo info_;
  bool generated_ = false;
  // NIST private scalar; X25519 keeps its key in x25519Priv_ instead, so only one of the two is in
  // use in an object.
  gcry::Mpi priv_;
  std::array<uint8_t, 32> x25519Priv_{};
  Bytes fixed_;  // known-answer tests only
};

}  // namespace

std::unique_ptr<DHGroup> newECDHWithPrivate(Curve curve, bool stripPointPrefix, ByteView priv) {
  auto g = std::make_unique<ecdhGroup>(curve, stripPointPrefix);
  g->setFixed(priv);
  return g;
}

std::unique_ptr<DHGroup> NewECDH(Curve curve, bool stripPointPrefix) {
  return std::make_unique<ecdhGroup>(curve, stripPointPrefix);
}

}  // namespace kestrune::cryptoutil
