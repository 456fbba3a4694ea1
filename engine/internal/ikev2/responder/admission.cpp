/*
 * Keeps the half-open counts under one mutex, overall and per source. Decide only looks, while
 * Open checks the caps again and counts, so a slot taken between the two calls cannot push a count
 * past its cap.
 */
#include "engine/internal/ikev2/responder/admission.h"

namespace kestrune::responder {

admission::admission(int maxHalfOpen, int maxPerSrc, int cookieThreshold)
    : maxAll(maxHalfOpen), maxPerSource(maxPerSrc), cookieAt(cookieThreshold) {}

Verdict admission::decideLocked(const base::IPAddr& src, bool cookieOK) const {
  if (total >= maxAll) return Verdict::Drop;
  // Tested before the per-source cap, so at the threshold a source without a cookie is asked for
  // one even when it is full.
  if (!cookieOK && total >= cookieAt) return Verdict::DemandCookie;
  auto it = bySource.find(src);
  if (it != bySource.end() && it->second >= maxPerSource) return Verdict::Drop;
  return Verdict::Admit;
}

Verdict admission::Decide(const base::IPAddr& src, bool cookieOK) const {
  std::lock_guard lk(mu);
  return decideLocked(src, cookieOK);
}

bool admission::Open(const base::IPAddr& src) {
  std::lock_guard lk(mu);
  if (total >= maxAll) return false;
  int& n = bySource[src];
  if (n >= maxPerSource) {
    // The lookup above inserted a zero entry; with a cap of 0 it would otherwise stay in the map.
    if (n == 0) bySource.erase(src);
    return false;
  }
  n++;
  total++;
  return true;
}

void admission::Close(const base::IPAddr& src) {
  std::lock_guard lk(mu);
  auto it = bySource.find(src);
  if (it == bySource.end()) return;
  total--;
  if (--it->second <= 0) bySource.erase(it);
}

int admission::HalfOpen() const {
  std::lock_guard lk(mu);
  return total;
}

int admission::HalfOpenFrom(const base::IPAddr& src) const {
  std::lock_guard lk(mu);
  auto it = bySource.find(src);
  return it == bySource.end() ? 0 : it->second;
}

bool admission::CookiesRequired() const {
  std::lock_guard lk(mu);
  return total >= cookieAt;
}

}  // namespace kestrune::responder
