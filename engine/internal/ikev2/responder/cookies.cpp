/*
 * Makes and checks cookies from a secret that is replaced lazily: Make and Check both rotate
 * first, under the mutex, so no timer is needed. A cookie's first octet picks the secret to
 * recompute it with, and no record of issued cookies is kept.
 */
#include "engine/internal/ikev2/responder/cookies.h"

#include "base/bytes.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/cryptoutil/hmac.h"

namespace kestrune::responder {

cookieJar::cookieJar(std::chrono::nanoseconds life, NowFunc n, ike::RandomSource r)
    : lifetime(life), now(std::move(n)), random(std::move(r)) {
  if (!now) now = [] { return std::chrono::steady_clock::now(); };
  if (!random) random = [](std::span<uint8_t> b) { cryptoutil::randomBytes(b); };
  cur.key.assign(kCookieSecretLen, 0);
  random(cur.key);
  born = now();
}

void cookieJar::rotateLocked() {
  auto t = now();
  // A lifetime of zero or less turns rotation off.
  if (lifetime.count() <= 0 || t - born < lifetime) return;
  // A secret older than two lifetimes is of no use to anyone: drop it outright.
  if (t - born >= 2 * lifetime) {
    prev.reset();
  } else {
    prev = cur;
  }
  secret next;
  // Wraps from 255 to 0; just two neighbouring versions are held at a time, so they stay distinct.
  next.version = static_cast<uint8_t>(cur.version + 1);
  next.key.assign(kCookieSecretLen, 0);
  random(next.key);
  cur = std::move(next);
  // Counted from now, not from the missed due time, so an idle spell causes one rotation, not
  // several.
  born = t;
}

Bytes cookieJar::compute(const secret& s, ByteView ni, const base::IPAddr& ipi, uint64_t spiI) const {
  auto mac = cryptoutil::HMAC::New(cryptoutil::Hash::SHA256, s.key);
  Bytes out{s.version};
  if (!mac) return out;
  (*mac)->Write(ni);
  (*mac)->Write(ByteView(ipi.data(), ipi.size()));
  Bytes spi;
  base::appendBE64(spi, spiI);
  (*mac)->Write(spi);
  ByteView sum = (*mac)->Sum();
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

Bytes cookieJar::Make(ByteView ni, const base::IPAddr& ipi, uint64_t spiI) {
  std::lock_guard lk(mu);
  rotateLocked();
  return compute(cur, ni, ipi, spiI);
}

bool cookieJar::Check(ByteView cookie, ByteView ni, const base::IPAddr& ipi, uint64_t spiI) {
  if (cookie.size() != kCookieLen) return false;
  std::lock_guard lk(mu);
  rotateLocked();
  const secret* s = nullptr;
  if (cookie[0] == cur.version) {
    s = &cur;
  } else if (prev && cookie[0] == prev->version) {
    s = &*prev;
  }
  if (!s) return false;
  // Recomputes the whole cookie and compares it with SecretEqual, version octet included.
  return cryptoutil::SecretEqual(compute(*s, ni, ipi, spiI), cookie);
}

}  // namespace kestrune::responder
