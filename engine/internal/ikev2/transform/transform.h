// Maps negotiated IKEv2 transform IDs (IANA "IKEv2 Transform Type" registries) to the
// algorithm objects of cryptoutil, with the key and ICV sizes the engine derives for them.
#pragma once

#include <memory>

#include "base/error.h"
#include "engine/internal/cryptoutil/dh.h"
#include "engine/internal/cryptoutil/esp_crypter.h"
#include "engine/internal/cryptoutil/hmac.h"
#include "engine/internal/cryptoutil/sk_cipher.h"

namespace kestrune::transform {

// Transform type 1 (ENCR) IDs handled here.
inline constexpr int kENCR_AES_CBC = 12;
inline constexpr int kENCR_AES_GCM_16 = 20;
inline constexpr int kENCR_CHACHA20_POLY1305 = 28;
// Transform type 2 (PRF).
inline constexpr int kPRF_HMAC_SHA1 = 2;
inline constexpr int kPRF_HMAC_SHA2_256 = 5;
inline constexpr int kPRF_HMAC_SHA2_384 = 6;
inline constexpr int kPRF_HMAC_SHA2_512 = 7;
// Transform type 3 (INTEG).
inline constexpr int kAUTH_HMAC_SHA1_96 = 2;
inline constexpr int kAUTH_HMAC_SHA2_256_128 = 12;
inline constexpr int kAUTH_HMAC_SHA2_384_192 = 13;
inline constexpr int kAUTH_HMAC_SHA2_512_256 = 14;
// Transform type 4 (key exchange).
inline constexpr int kMODP2048 = 14;
inline constexpr int kMODP3072 = 15;
inline constexpr int kMODP4096 = 16;
inline constexpr int kECP256 = 19;
inline constexpr int kECP384 = 20;
inline constexpr int kECP521 = 21;
inline constexpr int kCurve25519 = 31;

// IKE SK cipher for an ENCR ID; keyLenBits is the key length attribute (0 = absent).
base::Result<std::shared_ptr<const cryptoutil::SKCipher>> Cipher(int id, int keyLenBits);
base::Result<cryptoutil::PRF> PRF(int id);
base::Result<cryptoutil::Integrity> Integrity(int id);
// A fresh group object for one exchange.
base::Result<std::unique_ptr<cryptoutil::DHGroup>> DH(int id);
// The ESP crypter for one SA direction. For AES-CBC the integrity ID is resolved first (its
// error returned as is); for the AEADs the integrity arguments play no part.
base::Result<std::unique_ptr<cryptoutil::ESPCrypter>> ESPCrypter(int encrID, int keyLenBits,
                                                                 cryptoutil::ByteView encKey, int integID,
                                                                 cryptoutil::ByteView integKey);

}  // namespace kestrune::transform
