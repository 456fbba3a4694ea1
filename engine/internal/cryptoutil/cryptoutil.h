// Algorithm objects over libgcrypt: shared byte types, the error values the data path
// counts by identity, and constant-time comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace kestrune::cryptoutil {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Fixed failures, compared with errors::Is. Returning one copies a reference only, so the
// per-packet path can report them without allocating.
extern const base::Error ErrAEADPayloadTooShort;      // "cryptoutil: AEAD payload too short"
extern const base::Error ErrESPAEADAuthFailed;        // "cryptoutil: ESP AEAD authentication failed"
extern const base::Error ErrESPAEADIVExhausted;       // "cryptoutil: ESP AEAD IV space exhausted; rekey required"
extern const base::Error ErrCBCPayloadTooShort;       // "cryptoutil: CBC payload too short"
extern const base::Error ErrESPIntegrityCheckFailed;  // "cryptoutil: ESP integrity check failed"
extern const base::Error ErrCBCCiphertextNotAligned;  // "cryptoutil: CBC ciphertext not block-aligned"

// Equality of two octet strings in time that depends only on their lengths.
bool SecretEqual(ByteView a, ByteView b);

// The AES key length in octets for an IKE key length attribute in bits: bits / 8, with 0
// (attribute absent or below 8) meaning 32; anything but 16, 24 or 32 fails with
// "cryptoutil: bad AES key length %d bits".
base::Result<size_t> aesKeyLen(int keyBits);

// Fills out from the secure random source (keys, private values).
void randomBytes(std::span<uint8_t> out);
// Fills out with unpredictable octets from libgcrypt's nonce generator, the secure source
// meant for IVs: a strong-random draw costs about 11 us, far too much per packet.
void ivBytes(std::span<uint8_t> out);

}  // namespace kestrune::cryptoutil
