// Stateless cookies (RFC 7296 2.6): under load the responder answers an IKE_SA_INIT with a
// COOKIE and keeps nothing; only a request that echoes a cookie made for its own nonce,
// address and SPI gets state.
//
// cookie = version of the secret (1 octet) | HMAC-SHA-256(secret, Ni | IPi | SPIi)
//
// The secret is replaced after each lifetime; a cookie made with the one before is still
// accepted, so an initiator caught by the change passes on its next try.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "base/netip.h"
#include "engine/internal/ikev2/ike/suites.h"

namespace kestrune::responder {

using ike::Bytes;
using ike::ByteView;

inline constexpr size_t kCookieSecretLen = 32;
inline constexpr size_t kCookieLen = 1 + 32;

// Safe for concurrent use.
class cookieJar {
 public:
  using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

  // Empty now/random: the steady clock and the system's random source.
  explicit cookieJar(std::chrono::nanoseconds lifetime, NowFunc now = {}, ike::RandomSource random = {});

  Bytes Make(ByteView ni, const base::IPAddr& ipi, uint64_t spiI);
  // True for a cookie Make gave for these values under the current or the previous secret.
  bool Check(ByteView cookie, ByteView ni, const base::IPAddr& ipi, uint64_t spiI);

 private:
  struct secret {
    uint8_t version = 0;
    Bytes key;
  };
  void rotateLocked();  // mu held
  Bytes compute(const secret& s, ByteView ni, const base::IPAddr& ipi, uint64_t spiI) const;

  std::chrono::nanoseconds lifetime;
  NowFunc now;
  ike::RandomSource random;
  std::mutex mu;
  secret cur;
  std::optional<secret> prev;
  std::chrono::steady_clock::time_point born;
};

}  // namespace kestrune::responder
