/*
 * Holds the error values for failed ESP processing, a comparison for secrets, a check of AES key
 * lengths and two libgcrypt random sources, both of which initialise the library before use.
 */
#include "engine/internal/cryptoutil/cryptoutil.h"

#include "engine/internal/cryptoutil/gcry.h"

namespace kestrune::cryptoutil {

const base::Error ErrAEADPayloadTooShort = base::Error::New("cryptoutil: AEAD payload too short");
const base::Error ErrESPAEADAuthFailed = base::Error::New("cryptoutil: ESP AEAD authentication failed");
const base::Error ErrESPAEADIVExhausted =
    base::Error::New("cryptoutil: ESP AEAD IV space exhausted; rekey required");
const base::Error ErrCBCPayloadTooShort = base::Error::New("cryptoutil: CBC payload too short");
const base::Error ErrESPIntegrityCheckFailed = base::Error::New("cryptoutil: ESP integrity check failed");
const base::Error ErrCBCCiphertextNotAligned = base::Error::New("cryptoutil: CBC ciphertext not block-aligned");

bool SecretEqual(ByteView a, ByteView b) {
  // Unequal lengths return at once, so the timing hides the contents but not the length.
  if (a.size() != b.size()) return false;
  // Accumulate every difference; volatile keeps the compiler from stopping early.
  volatile uint8_t acc = 0;
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

base::Result<size_t> aesKeyLen(int keyBits) {
  size_t n = keyBits >= 8 ? static_cast<size_t>(keyBits / 8) : 0;
  // Anything below 8 bits, negative values included, counts as unset and gives 32 octets; 128
  // gives 16.
  if (n == 0) n = 32;
  if (n != 16 && n != 24 && n != 32) {
    return base::Fail(base::Errorf("cryptoutil: bad AES key length {} bits", keyBits));
  }
  return n;
}

void randomBytes(std::span<uint8_t> out) {
  gcry::ensureInit();
  gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
}

void ivBytes(std::span<uint8_t> out) {
  gcry::ensureInit();
  // Meant for IVs, not keys: libgcrypt's nonce generator is weaker than the strong level used
  // above.
  gcry_create_nonce(out.data(), out.size());
}

}  // namespace kestrune::cryptoutil
