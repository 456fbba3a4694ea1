// Big-endian field access and the truncation error shared by the readers and writers.
// Readers call these only after proving the octets are there.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/internal/ikev2/payload/payload.h"

namespace kestrune::payload::wire {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline uint64_t get64(const uint8_t* p) { return uint64_t{get32(p)} << 32 | get32(p + 4); }

inline void put8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v >> 16));
  put16(b, static_cast<uint16_t>(v));
}
inline void put64(Bytes& b, uint64_t v) {
  put32(b, static_cast<uint32_t>(v >> 32));
  put32(b, static_cast<uint32_t>(v));
}
inline void append(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
inline Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

// ErrTruncated, wrapped with what was being read and how far the octets fell short:
// "payload: buffer truncated: <what> needs <need> octets, <have> left".
base::Error truncated(std::string_view what, size_t need, size_t have);

}  // namespace kestrune::payload::wire
