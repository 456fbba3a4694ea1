// Fixed suites and keys shared by the SK/SKF fuzz targets and their seed writer, so that
// seeds sealed by the writer open in the targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/internal/cryptoutil/sk_cipher.h"
#include "engine/internal/ikev2/ike/sk.h"

namespace kestrune::ike::fuzzing {

// 0: AES-GCM-128, 1: ChaCha20-Poly1305, 2: AES-CBC-128 with HMAC-SHA2-256-128.
inline constexpr size_t kSuites = 3;

inline const Suite& suite(size_t i) {
  static const std::vector<Suite> all = [] {
    std::vector<Suite> v(kSuites);
    v[0].EncrID = 20;
    v[0].EncrKeyLn = 128;
    v[0].Cipher = *cryptoutil::NewAESGCMSKCipher(128);
    v[1].EncrID = 28;
    v[1].Cipher = cryptoutil::NewChaCha20Poly1305SKCipher();
    v[2].EncrID = 12;
    v[2].EncrKeyLn = 128;
    v[2].IntegID = 12;
    v[2].Cipher = *cryptoutil::NewAESCBCSKCipher(128);
    v[2].Integ = cryptoutil::NewHMACIntegrity(cryptoutil::Hash::SHA256, 32, 16);
    return v;
  }();
  return all[i % kSuites];
}

inline Bytes fill(size_t n, uint8_t v) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(v + i);
  return b;
}

// Distinct keys for both roles; long enough for every suite above.
inline const SAKeys& keys() {
  static const SAKeys k = [] {
    SAKeys s;
    s.SKei = fill(36, 0x10);
    s.SKer = fill(36, 0x50);
    s.SKai = fill(32, 0x90);
    s.SKar = fill(32, 0xd0);
    return s;
  }();
  return k;
}

// Key octets the suite actually uses: the AEADs take key + 4 salt octets, CBC-128 16.
inline SAKeys keysFor(const Suite& s) {
  SAKeys k = keys();
  auto cut = [&](const base::Secret& key) {
    base::Secret out(s.Cipher->KeyLen());
    std::copy_n(key.begin(), std::min(key.size(), out.size()), out.data());
    return out;
  };
  k.SKei = cut(k.SKei);
  k.SKer = cut(k.SKer);
  return k;
}

}  // namespace kestrune::ike::fuzzing
