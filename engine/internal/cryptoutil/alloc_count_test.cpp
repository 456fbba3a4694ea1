// Counts every operator new of the test executable, so that tests can prove a code path
// allocates nothing.
#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/internal/cryptoutil/testutil.h"

namespace kestrune::cryptoutil::testing {
std::atomic<long> gAllocs{0};
long allocCount() { return gAllocs.load(); }
}  // namespace kestrune::cryptoutil::testing

namespace {
void* counted(std::size_t n) {
  kestrune::cryptoutil::testing::gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (n == 0) n = 1;
  if (void* p = std::malloc(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
