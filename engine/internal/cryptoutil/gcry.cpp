#include "engine/internal/cryptoutil/gcry.h"

#include <cstring>
#include <cstdlib>
#include <mutex>

namespace kestrune::cryptoutil::gcry {

void ensureInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The version check is what makes libgcrypt set up its internals; a library older
    // than the headers we were built against would be a packaging fault, so stop.
    if (!gcry_check_version(GCRYPT_VERSION)) std::abort();
    // Keys live in ordinary memory: the secure-memory pool needs mlock rights a desktop
    // service and the test runners do not have, and it only warns when it is missing.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

base::Error libError(gcry_error_t err) {
  return base::Error::New(fmt::format("libgcrypt: {}", gcry_strerror(err)));
}

base::Error CipherHandle::open(int algo, int mode, std::span<const uint8_t> key) {
  ensureInit();
  if (gcry_error_t e = gcry_cipher_open(&h, algo, mode, 0)) {
    h = nullptr;
    return libError(e);
  }
  if (gcry_error_t e = gcry_cipher_setkey(h, key.data(), key.size())) return libError(e);
  return {};
}

base::Error MdHandle::open(int algo) {
  ensureInit();
  if (gcry_error_t e = gcry_md_open(&h, algo, 0)) {
    h = nullptr;
    return libError(e);
  }
  return {};
}

Mpi mpiFromBytes(std::span<const uint8_t> b) {
  ensureInit();
  gcry_mpi_t m = nullptr;
  if (b.empty()) return Mpi(gcry_mpi_new(0));
  if (gcry_mpi_scan(&m, GCRYMPI_FMT_USG, b.data(), b.size(), nullptr)) return Mpi(gcry_mpi_new(0));
  return Mpi(m);
}

bool mpiToBytes(const Mpi& v, std::span<uint8_t> out) {
  size_t n = (gcry_mpi_get_nbits(v.m) + 7) / 8;
  if (n > out.size()) return false;
  std::memset(out.data(), 0, out.size() - n);
  if (n == 0) return true;
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, out.data() + (out.size() - n), n, &written, v.m)) return false;
  return written == n;
}

}  // namespace kestrune::cryptoutil::gcry
