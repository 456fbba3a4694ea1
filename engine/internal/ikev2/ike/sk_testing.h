// Suites, keys and inner chains for the SK/SKF tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/ike/sk.h"
#include "engine/internal/ikev2/ike/suites.h"

namespace kestrune::ike::testing {

struct SuiteCase {
  std::string name;
  uint16_t encr, keyLn, integ;
};

// ENCR 20 = AES-GCM-16, 28 = ChaCha20-Poly1305, 12 = AES-CBC; INTEG 12/13/14 =
// HMAC-SHA2-256-128/384-192/512-256, 2 = HMAC-SHA1-96.
inline const std::vector<SuiteCase>& allSuites() {
  static const std::vector<SuiteCase> k = {
      {"AES-GCM-128", 20, 128, 0},
      {"AES-GCM-256", 20, 256, 0},
      {"ChaCha20-Poly1305", 28, 0, 0},
      {"AES-CBC-128/HMAC-SHA1-96", 12, 128, 2},
      {"AES-CBC-256/HMAC-SHA2-256-128", 12, 256, 12},
      {"AES-CBC-256/HMAC-SHA2-384-192", 12, 256, 13},
      {"AES-CBC-192/HMAC-SHA2-512-256", 12, 192, 14},
  };
  return k;
}

// A suite without cipher (which every SK function refuses) when the IDs are not supported.
inline Suite suiteOf(const SuiteCase& c) {
  auto s = buildSuite(c.encr, c.keyLn, 5, c.integ, 19);
  if (!s) {
    ADD_FAILURE() << c.name << ": " << s.error().message();
    return Suite{};
  }
  return std::move(*s);
}

inline Bytes randomKey(size_t n) {
  Bytes b(n);
  cryptoutil::randomBytes(b);
  return b;
}

// Independent random keys for every role, so that a wrong choice of key shows.
inline SAKeys keysFor(const Suite& s) {
  SAKeys k;
  k.SKd = randomKey(32);
  k.SKei = randomKey(s.encKeyLen());
  k.SKer = randomKey(s.encKeyLen());
  k.SKai = randomKey(s.integKeyLen());
  k.SKar = randomKey(s.integKeyLen());
  k.SKpi = randomKey(32);
  k.SKpr = randomKey(32);
  return k;
}

// One payload with `len` octets of body filled with a pattern that differs per position.
inline Bytes patterned(size_t len, uint8_t seed) {
  Bytes b(len);
  for (size_t i = 0; i < len; i++) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

}  // namespace kestrune::ike::testing
