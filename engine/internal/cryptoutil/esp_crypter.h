// ESP packet crypters (RFC 4303 with RFC 4106 AES-GCM, RFC 7634 ChaCha20-Poly1305, or
// AES-CBC with an HMAC). A crypter is built with its keys for one SA direction and keeps
// its libgcrypt handles and scratch state for its whole life: per packet only the IV
// changes and nothing is allocated once the caller's buffers are large enough.
//
// Not safe for concurrent use: one thread may Seal while another Opens, but never two
// Seals or two Opens at once.
#pragma once

#include <memory>
#include <optional>

#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/cryptoutil/hmac.h"

namespace kestrune::cryptoutil {

class ESPCrypter {
 public:
  virtual ~ESPCrypter() = default;
  // The plaintext block passed to Seal must be a multiple of this (1 for the AEADs).
  virtual size_t BlockLen() const = 0;
  // Whether sealing one packet costs enough for a batch to be worth spreading over
  // threads: measured, AES-GCM (with the processor's AES instructions) seals faster than
  // another thread takes up its share, ChaCha20-Poly1305 and CBC with an HMAC do not.
  virtual bool Costly() const = 0;
  // Verifies payload (IV | ciphertext | ICV) with aad (SPI | sequence number) and appends
  // the plaintext to dst. On failure dst keeps its old length.
  virtual base::Error Open(Bytes& dst, ByteView aad, ByteView payload) = 0;
  // As Open, but decrypts inside payload and returns the plaintext, a view into payload.
  // On failure the decrypted region is wiped.
  virtual base::Result<std::span<uint8_t>> OpenInPlace(ByteView aad, std::span<uint8_t> payload) = 0;
  // Octets added besides the plaintext block: IV and ICV.
  virtual size_t Overhead() const = 0;
  // Appends IV | ciphertext | ICV to dst; aad is authenticated, not written. plaintext must
  // not overlap dst's storage. On failure dst keeps its old length. The AEADs take their
  // IVs from a counter of their own.
  base::Error Seal(Bytes& dst, ByteView aad, ByteView plaintext);
  // The IV's share of Overhead, in front of the plaintext block; the ICV follows it.
  virtual size_t IVLen() const = 0;
  // Seal without a copy: payload is room for the IV, the plaintext block, room for the
  // ICV. Fills in the IV, encrypts the block where it stands and writes the ICV. The
  // AEADs use iv, which must never repeat under one key (nor mix with Seal's counter);
  // CBC draws a random IV and ignores it.
  virtual base::Error SealInPlace(ByteView aad, std::span<uint8_t> payload, uint64_t iv) = 0;

 protected:
  // The IV for Seal: the AEADs' next counter value, or an error once it is used up.
  virtual base::Result<uint64_t> nextIV() = 0;
};

// keyBits is the IKE key length attribute (0 = 256); key material is cipher key | salt.
base::Result<std::unique_ptr<ESPCrypter>> NewAESGCMESPCrypter(int keyBits, ByteView keyMaterial);
base::Result<std::unique_ptr<ESPCrypter>> NewChaCha20Poly1305ESPCrypter(ByteView keyMaterial);
base::Result<std::unique_ptr<ESPCrypter>> NewAESCBCESPCrypter(int keyBits, ByteView keyMaterial,
                                                              const std::optional<Integrity>& integ,
                                                              ByteView integKey);

// Test hook: sets the AEAD IV counter (the value of the last IV used). No effect on CBC.
void setAEADCounterForTest(ESPCrypter& c, uint64_t lastIV);

}  // namespace kestrune::cryptoutil
