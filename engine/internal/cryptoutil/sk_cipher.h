// Ciphers of the IKE SK payload. They hold no key: the key material is passed on every
// call and each call makes its own cipher and HMAC instance, so one object may be shared
// by every thread of an IKE SA.
#pragma once

#include <memory>

#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/cryptoutil/hmac.h"

namespace kestrune::cryptoutil {

class SKCipher {
 public:
  virtual ~SKCipher() = default;
  // True for combined-mode (AEAD) ciphers.
  virtual bool AEAD() const = 0;
  virtual size_t BlockLen() const = 0;
  virtual size_t ICVLen() const = 0;
  virtual size_t IVLen() const = 0;
  // Octets of key material to derive for the cipher (AEAD: cipher key plus 4 salt octets).
  virtual size_t KeyLen() const = 0;
  // AEAD: payload is IV | ciphertext | tag; aad is authenticated.
  virtual base::Result<Bytes> Open(ByteView key, ByteView aad, ByteView payload) const = 0;
  // AEAD: returns IV | ciphertext | tag with a fresh random IV.
  virtual base::Result<Bytes> Seal(ByteView key, ByteView aad, ByteView plaintext) const = 0;
};

// The encrypt-then-MAC capability of the non-AEAD cipher; find it with
// dynamic_cast<const ETMCipher*>(cipher).
class ETMCipher {
 public:
  virtual ~ETMCipher() = default;
  // IV | CBC ciphertext | integrity.Sum(integKey, aad | IV | ciphertext).
  virtual base::Result<Bytes> SealETM(ByteView encKey, ByteView integKey, const Integrity& integrity,
                                      ByteView aad, ByteView plaintext) const = 0;
  // Verifies the ICV before decrypting anything.
  virtual base::Result<Bytes> OpenETM(ByteView encKey, ByteView integKey, const Integrity& integrity,
                                      ByteView aad, ByteView payload) const = 0;
};

// keyBits is the IKE key length attribute (0 = 256).
base::Result<std::shared_ptr<const SKCipher>> NewAESGCMSKCipher(int keyBits);
base::Result<std::shared_ptr<const SKCipher>> NewAESCBCSKCipher(int keyBits);
std::shared_ptr<const SKCipher> NewChaCha20Poly1305SKCipher();

}  // namespace kestrune::cryptoutil
