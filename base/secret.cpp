/*
 * Keeps secret octets in a heap buffer with one owner and frees it through release(), which the
 * destructor, clear() and move assignment share. Copies and the constructors that take text or
 * octets get their buffer from Secret(size_t). A null pointer goes with length zero, so release()
 * can be repeated.
 */
#include "base/secret.h"

#include <cstring>

namespace kestrune::base {

namespace {
Secret::ReleaseObserver releaseObserver = nullptr;
}  // namespace

void Secret::SetReleaseObserverForTesting(ReleaseObserver f) { releaseObserver = f; }

void wipeString(std::string& s) {
  // The whole capacity: a shorter text may sit in a buffer that once held a longer one.
  s.resize(s.capacity());
  // Growing to the capacity does not reallocate, so this is still the buffer that held the text.
  secureWipe(s.data(), s.size());
  s.clear();
}

void wipeBytes(std::vector<uint8_t>& v) {
  v.resize(v.capacity());
  secureWipe(v.data(), v.size());
  v.clear();
}

Secret::Secret(size_t n) : p_(n ? new uint8_t[n]() : nullptr), n_(n) {}

Secret::Secret(std::span<const uint8_t> b) : Secret(b.size()) {
  if (n_) std::memcpy(p_, b.data(), n_);
}

Secret::Secret(std::string_view s) : Secret(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())) {}

Secret::Secret(std::vector<uint8_t>&& v) : Secret(std::span<const uint8_t>(v)) { wipeBytes(v); }

Secret::Secret(std::string&& s) : Secret(std::string_view(s)) { wipeString(s); }

Secret::~Secret() { release(); }

Secret::Secret(Secret&& o) noexcept : p_(o.p_), n_(o.n_) {
  o.p_ = nullptr;
  o.n_ = 0;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  // Without this check a self-move would free the buffer it is about to take.
  if (this != &o) {
    release();
    p_ = o.p_;
    n_ = o.n_;
    o.p_ = nullptr;
    o.n_ = 0;
  }
  return *this;
}

Secret& Secret::operator=(const Secret& o) {
  // The clone is complete before the old buffer is released, so a failed allocation leaves this
  // value unchanged.
  if (this != &o) *this = o.Clone();
  return *this;
}

void Secret::clear() { release(); }

void Secret::release() {
  if (!p_) return;
  secureWipe(p_, n_);
  if (releaseObserver) releaseObserver(p_, n_);
  delete[] p_;
  p_ = nullptr;
  n_ = 0;
}

}  // namespace kestrune::base
