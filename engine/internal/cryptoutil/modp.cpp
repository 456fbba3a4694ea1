#include <algorithm>
#include <string>
#include <string_view>

#include "engine/internal/cryptoutil/dh.h"
#include "engine/internal/cryptoutil/gcry.h"

namespace kestrune::cryptoutil {

namespace {

const base::Error ErrNotGenerated = base::Error::New("cryptoutil: DH private key not generated");
const base::Error ErrBadPeerValue = base::Error::New("cryptoutil: invalid MODP peer public value");

// RFC 3526 section 3 (2048-bit MODP group), section 4 (3072) and section 5 (4096).
constexpr std::string_view kPrime2048 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AACAA68FFFFFFFFFFFFFFFF";

constexpr std::string_view kPrime3072 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64"
    "ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6B"
    "F12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB31"
    "43DB5BFCE0FD108E4B82D120A93AD2CAFFFFFFFFFFFFFFFF";

constexpr std::string_view kPrime4096 =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD1"
    "29024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245"
    "E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3D"
    "C2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
    "83655D23DCA3AD961C62F356208552BB9ED529077096966D"
    "670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
    "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9"
    "DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
    "15728E5A8AAAC42DAD33170D04507A33A85521ABDF1CBA64"
    "ECFB850458DBEF0A8AEA71575D060C7DB3970F85A6E1E4C7"
    "ABF5AE8CDB0933D71E8C94E04A25619DCEE3D2261AD2EE6B"
    "F12FFA06D98A0864D87602733EC86A64521F2B18177B200C"
    "BBE117577A615D6C770988C0BAD946E208E24FA074E5AB31"
    "43DB5BFCE0FD108E4B82D120A92108011A723C12A787E6D7"
    "88719A10BDBA5B2699C327186AF4E23C1A946834B6150BDA"
    "2583E9CA2AD44CE8DBBBC2DB04DE8EF92E8EFC141FBECAA6"
    "287C59474E6BC05D99B2964FA090C3A2233BA186515BE7ED"
    "1F612970CEE2D7AFB81BDD762170481CD0069127D5B05AA9"
    "93B4EA988D8FDDC186FFB7DC90A6C08F4DF435C934063199"
    "FFFFFFFFFFFFFFFF";

class modpGroup final : public DHGroup {
 public:
  modpGroup(std::string_view primeHex, size_t size) : size_(size) {
    gcry::ensureInit();
    gcry_mpi_t p = nullptr;
    const std::string hex(primeHex);
    gcry_mpi_scan(&p, GCRYMPI_FMT_HEX, hex.c_str(), 0, nullptr);
    prime_ = gcry::Mpi(p);
    g_ = gcry::Mpi(gcry_mpi_set_ui(nullptr, 2));
  }

  base::Result<Bytes> Generate() override {
    // x = r + 2 with r uniform below p - 2, so x lies in [2, p - 1].
    gcry::Mpi bound(gcry_mpi_new(0));
    gcry_mpi_sub_ui(bound.m, prime_.m, 2);
    Bytes buf(size_);
    gcry::Mpi r;
    if (!fixed_.empty()) {
      r = gcry::mpiFromBytes(fixed_);
    } else {
      do {
        gcry_randomize(buf.data(), buf.size(), GCRY_STRONG_RANDOM);
        r = gcry::mpiFromBytes(buf);
      } while (gcry_mpi_cmp(r.m, bound.m) >= 0);
      std::fill(buf.begin(), buf.end(), 0);
      gcry_mpi_add_ui(r.m, r.m, 2);
    }
    priv_ = std::move(r);

    gcry::Mpi y(gcry_mpi_new(0));
    gcry_mpi_powm(y.m, g_.m, priv_.m, prime_.m);
    Bytes out(size_);
    gcry::mpiToBytes(y, out);
    return out;
  }

  void setFixed(ByteView x) { fixed_.assign(x.begin(), x.end()); }

  base::Result<Bytes> ComputeSecret(ByteView peer) override {
    if (!priv_.m) return base::Fail(ErrNotGenerated);
    gcry::Mpi y = gcry::mpiFromBytes(peer);
    gcry::Mpi pMinus1(gcry_mpi_new(0));
    gcry_mpi_sub_ui(pMinus1.m, prime_.m, 1);
    // 1 < y < p - 1 keeps out the values that force the secret to 0, 1 or p - 1.
    if (gcry_mpi_cmp_ui(y.m, 1) <= 0 || gcry_mpi_cmp(y.m, pMinus1.m) >= 0) return base::Fail(ErrBadPeerValue);
    gcry::Mpi z(gcry_mpi_new(0));
    gcry_mpi_powm(z.m, y.m, priv_.m, prime_.m);
    Bytes out(size_);
    gcry::mpiToBytes(z, out);
    return out;
  }

 private:
  gcry::Mpi prime_;
  gcry::Mpi g_;
  size_t size_;
  gcry::Mpi priv_;
  Bytes fixed_;  // known-answer tests only
};

}  // namespace

Bytes modpPrime(size_t size) {
  std::string_view hex = size == 256 ? kPrime2048 : size == 384 ? kPrime3072 : kPrime4096;
  Bytes out(hex.size() / 2);
  auto nib = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); };
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nib(hex[2 * i]) << 4 | nib(hex[2 * i + 1]));
  return out;
}

std::unique_ptr<DHGroup> newMODPWithPrivate(size_t size, ByteView x) {
  auto g = std::make_unique<modpGroup>(size == 256 ? kPrime2048 : size == 384 ? kPrime3072 : kPrime4096, size);
  g->setFixed(x);
  return g;
}

std::unique_ptr<DHGroup> NewMODP2048() { return std::make_unique<modpGroup>(kPrime2048, 256); }
std::unique_ptr<DHGroup> NewMODP3072() { return std::make_unique<modpGroup>(kPrime3072, 384); }
std::unique_ptr<DHGroup> NewMODP4096() { return std::make_unique<modpGroup>(kPrime4096, 512); }

}  // namespace kestrune::cryptoutil
