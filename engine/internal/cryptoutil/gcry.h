// Internal glue to libgcrypt: one-time initialisation, error conversion and owning handles.
// Only the package's .cpp files include this header; gcrypt.h pulls in winsock2.h on
// Windows, so it stays out of the public headers.
#pragma once

#include <gcrypt.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace kestrune::cryptoutil::gcry {

// Initialises libgcrypt exactly once per process (thread-safe); cheap after the first call.
// Every entry point of the package calls it before touching the library.
void ensureInit();

// The library's own text for a failure, as an error value ("libgcrypt: Checksum error").
base::Error libError(gcry_error_t err);

struct CipherHandle {
  gcry_cipher_hd_t h = nullptr;
  CipherHandle() = default;
  CipherHandle(const CipherHandle&) = delete;
  CipherHandle& operator=(const CipherHandle&) = delete;
  ~CipherHandle() {
    if (h) gcry_cipher_close(h);
  }
  // Opens algo/mode and sets the key.
  base::Error open(int algo, int mode, std::span<const uint8_t> key);
};

struct MdHandle {
  gcry_md_hd_t h = nullptr;
  MdHandle() = default;
  MdHandle(const MdHandle&) = delete;
  MdHandle& operator=(const MdHandle&) = delete;
  ~MdHandle() {
    if (h) gcry_md_close(h);
  }
  // Opens a plain hash of algo.
  base::Error open(int algo);
};

struct Mpi {
  gcry_mpi_t m = nullptr;
  Mpi() = default;
  explicit Mpi(gcry_mpi_t v) : m(v) {}
  Mpi(const Mpi&) = delete;
  Mpi& operator=(const Mpi&) = delete;
  Mpi(Mpi&& o) noexcept : m(o.m) { o.m = nullptr; }
  Mpi& operator=(Mpi&& o) noexcept {
    if (this != &o) {
      reset();
      m = o.m;
      o.m = nullptr;
    }
    return *this;
  }
  ~Mpi() { reset(); }
  void reset() {
    if (m) gcry_mpi_release(m);
    m = nullptr;
  }
};

struct Point {
  gcry_mpi_point_t p = nullptr;
  Point() = default;
  explicit Point(gcry_mpi_point_t v) : p(v) {}
  Point(const Point&) = delete;
  Point& operator=(const Point&) = delete;
  ~Point() {
    if (p) gcry_mpi_point_release(p);
  }
};

struct Ctx {
  gcry_ctx_t c = nullptr;
  Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;
  ~Ctx() {
    if (c) gcry_ctx_release(c);
  }
};

// Unsigned big-endian octets -> MPI (never fails for in-memory input).
Mpi mpiFromBytes(std::span<const uint8_t> b);
// MPI -> big-endian, left-padded with zeros to exactly out.size() octets. False when the
// value does not fit.
bool mpiToBytes(const Mpi& v, std::span<uint8_t> out);

}  // namespace kestrune::cryptoutil::gcry
