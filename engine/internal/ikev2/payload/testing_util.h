// Test helpers: octets from annotated hex text.
#pragma once

#include <string_view>

#include "engine/internal/ikev2/payload/payload.h"

namespace kestrune::payload::testing {

// Hex digits; spaces, newlines and '|' separators are ignored so vectors can be laid out
// field by field.
inline Bytes hex(std::string_view s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out;
  int hi = -1;
  for (char c : s) {
    int v = nibble(c);
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

}  // namespace kestrune::payload::testing
