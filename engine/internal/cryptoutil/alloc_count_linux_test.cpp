// On Linux the C allocator is counted as well: libgcrypt is a shared library that calls
// malloc directly, and symbol interposition routes those calls here. Skipped under
// AddressSanitizer, which owns malloc itself.
#include <atomic>
#include <cstddef>

namespace kestrune::cryptoutil::testing {
extern std::atomic<long> gAllocs;
}

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t n) {
  kestrune::cryptoutil::testing::gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t m) {
  kestrune::cryptoutil::testing::gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
void* realloc(void* p, std::size_t n) {
  kestrune::cryptoutil::testing::gAllocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
}
#endif
