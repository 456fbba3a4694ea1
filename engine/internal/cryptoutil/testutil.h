// Helpers shared by the package's tests.
#pragma once

#include <string>
#include <string_view>

#include "engine/internal/cryptoutil/cryptoutil.h"

namespace kestrune::cryptoutil::testing {

// Hex to octets; spaces are ignored so vectors can be laid out as printed in the RFCs.
inline Bytes hex(std::string_view s) {
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline std::string toHex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

inline Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Number of heap allocations made by this process so far (operator new everywhere; on
// Linux also malloc, calloc and realloc, which covers libgcrypt).
long allocCount();

}  // namespace kestrune::cryptoutil::testing
