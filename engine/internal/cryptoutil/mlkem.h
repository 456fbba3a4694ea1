// ML-KEM-768 (FIPS 203), the module-lattice key encapsulation used as an additional IKE
// key exchange. SHA3 and SHAKE come from libgcrypt; the lattice arithmetic is ours.
//
// Secret data (the seeds d, z and m, the secret vector, the decrypted message) never
// chooses a branch or a table index: reductions, compression and the CBD sampler are
// arithmetic only, and decapsulation compares the re-encrypted ciphertext and selects the
// real or the implicit-rejection secret without branching.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"
#include "engine/internal/cryptoutil/cryptoutil.h"

namespace kestrune::cryptoutil {

inline constexpr size_t kMLKEM768EncapsulationKeyLen = 1184;
inline constexpr size_t kMLKEM768DecapsulationKeyLen = 2400;
inline constexpr size_t kMLKEM768CiphertextLen = 1088;
inline constexpr size_t kMLKEMSharedSecretLen = 32;
inline constexpr size_t kMLKEMSeedLen = 32;

struct MLKEM768KeyPair {
  Bytes encapsulationKey;  // 1184 octets, sent to the peer
  Bytes decapsulationKey;  // 2400 octets, secret
};

struct MLKEMEncapsulation {
  Bytes ciphertext;    // 1088 octets
  Bytes sharedSecret;  // 32 octets
};

// A fresh key pair from the secure random source.
base::Result<MLKEM768KeyPair> MLKEM768GenerateKey();
// The key pair of the seeds d and z (32 octets each; other lengths fail with
// "cryptoutil: ml-kem-768 seed is %d octets, want 32").
base::Result<MLKEM768KeyPair> MLKEM768KeyFromSeeds(ByteView d, ByteView z);

// Encapsulates to the peer's key with a random m. The key must be 1184 octets ("cryptoutil:
// ml-kem-768 encapsulation key is %d octets, want 1184") and every coefficient it encodes
// below 3329 ("cryptoutil: ml-kem-768 encapsulation key fails the modulus check").
base::Result<MLKEMEncapsulation> MLKEM768Encapsulate(ByteView encapsulationKey);
// The same from a given 32-octet m (known-answer tests).
base::Result<MLKEMEncapsulation> MLKEM768EncapsulateFrom(ByteView encapsulationKey, ByteView m);

// The shared secret of a ciphertext. A ciphertext that does not decrypt and re-encrypt to
// itself gives the implicit-rejection secret, not an error. Errors are only for input of
// the wrong form: "cryptoutil: ml-kem-768 ciphertext is %d octets, want 1088",
// "cryptoutil: ml-kem-768 decapsulation key is %d octets, want 2400",
// "cryptoutil: ml-kem-768 decapsulation key fails its hash check".
base::Result<Bytes> MLKEM768Decapsulate(ByteView decapsulationKey, ByteView ciphertext);

}  // namespace kestrune::cryptoutil
