// The input of the chain verification target, shared with its seed writer. Certificates
// are described, not given: the target makes and signs each one, so that signatures can
// verify and a few octets build loops, cross-signed pairs and crowds of CAs under one name.
//
//   octet 0       number of roots - 1 (bits 0-1): one to four
//   then per certificate three octets, the first the leaf, the next the roots, the rest
//   (at most kMaxIntermediates) intermediates; a partial last one is dropped:
//     octet 0     subject name (bits 0-1), issuer name (2-3), subject key (4-5) and the key
//                 that signs it (6-7), of four names "N0".."N3" and four keys
//     octet 1     flags below
//     octet 2     serial number, so that otherwise equal certificates differ
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

namespace kestrune::fuzz::chain {

enum Flag : uint8_t {
  kCA = 0x01,           // basic constraints with cA
  kKeyUsage = 0x02,     // key usage present: keyCertSign with kCertSign, else digitalSignature
  kCertSign = 0x04,     //
  kPathLenMask = 0x18,  // with kCA: 0 no limit, else a limit of (value >> 3) - 1
  kExpired = 0x20,      // not after 2028, before the verification time
  kNotYetValid = 0x40,  // not before 2035, after it
  kCritical = 0x80,     // an unknown critical extension
};

inline constexpr size_t kMaxIntermediates = 64;

struct Spec {
  uint8_t subject = 0, issuer = 0, key = 0, signer = 0;  // 0..3 each
  uint8_t flags = 0;
  uint8_t serial = 0;

  uint8_t packed() const { return static_cast<uint8_t>(subject | issuer << 2 | key << 4 | signer << 6); }
  friend bool operator<(const Spec& a, const Spec& b) {
    return std::tuple(a.packed(), a.flags, a.serial) < std::tuple(b.packed(), b.flags, b.serial);
  }
};

struct Input {
  Spec leaf;
  std::vector<Spec> roots, intermediates;
};

inline std::optional<Input> decode(std::span<const uint8_t> in) {
  if (in.empty()) return std::nullopt;
  size_t roots = (in[0] & 3u) + 1;
  std::vector<Spec> all;
  for (size_t i = 1; i + 3 <= in.size() && all.size() < 1 + roots + kMaxIntermediates; i += 3) {
    uint8_t p = in[i];
    all.push_back(Spec{static_cast<uint8_t>(p & 3), static_cast<uint8_t>(p >> 2 & 3), static_cast<uint8_t>(p >> 4 & 3),
                       static_cast<uint8_t>(p >> 6 & 3), in[i + 1], in[i + 2]});
  }
  if (all.size() < 1 + roots) return std::nullopt;
  Input out;
  out.leaf = all[0];
  out.roots.assign(all.begin() + 1, all.begin() + static_cast<std::ptrdiff_t>(1 + roots));
  out.intermediates.assign(all.begin() + static_cast<std::ptrdiff_t>(1 + roots), all.end());
  return out;
}

inline std::vector<uint8_t> encode(const Input& in) {
  std::vector<uint8_t> out{static_cast<uint8_t>(in.roots.size() - 1)};
  auto put = [&](const Spec& s) { out.insert(out.end(), {s.packed(), s.flags, s.serial}); };
  put(in.leaf);
  for (const Spec& s : in.roots) put(s);
  for (const Spec& s : in.intermediates) put(s);
  return out;
}

}  // namespace kestrune::fuzz::chain
