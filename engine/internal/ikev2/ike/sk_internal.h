// Helpers shared by the SK and SKF builders and openers.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/internal/ikev2/ike/sk.h"

namespace kestrune::ike::sk {

// Raised when a suite without a cipher (nothing negotiated yet) is used.
extern const base::Error ErrNoCipher;

// n of the padding rule: 0 for block ≤ 1, else the least n with (innerLen + n + 1) % block == 0.
size_t padLen(size_t innerLen, size_t block);
void put16(Bytes& b, size_t v);
// The 28-octet IKE header with Version 0x20.
Bytes header(uint64_t spiI, uint64_t spiR, payload::PayloadType next, payload::ExchangeType exch, uint8_t flags,
             uint32_t msgID, size_t length);

struct KeyViews {
  ByteView enc;
  ByteView integ;
};
KeyViews keyViews(const SAKeys& keys, bool senderIsResponder);

// message length − body length, or nothing when that cannot be where the body sits.
std::optional<size_t> bodyOffset(ByteView message, ByteView body);

}  // namespace kestrune::ike::sk
