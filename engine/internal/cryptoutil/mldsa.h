// ML-DSA (FIPS 204) in its three parameter sets, the module-lattice signature used for IKE
// authentication. SHAKE comes from libgcrypt; the lattice arithmetic is ours.
//
// Secret data (the seeds, s1, s2, t0, y and the signature candidates) never chooses a
// branch or a table index. The exceptions tell only how often something was rejected: the
// signing loop's decision to accept or reject a candidate, and the samplers' skipping of
// random values they do not use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "engine/internal/cryptoutil/cryptoutil.h"

namespace kestrune::cryptoutil {

enum class MLDSAParams { MLDSA44, MLDSA65, MLDSA87 };

struct MLDSASizes {
  size_t publicKey;
  size_t privateKey;
  size_t signature;
};

inline constexpr size_t kMLDSASeedLen = 32;
inline constexpr size_t kMLDSARandomLen = 32;
inline constexpr size_t kMLDSAMaxContextLen = 255;

// A signature that does not verify: "cryptoutil: ml-dsa signature verify failed".
extern const base::Error ErrMLDSAVerifyFailed;

// 1312/2560/2420 octets for ML-DSA-44, 1952/4032/3309 for ML-DSA-65, 2592/4896/4627 for
// ML-DSA-87.
MLDSASizes MLDSASizesOf(MLDSAParams p);
// "ML-DSA-44", "ML-DSA-65", "ML-DSA-87".
std::string_view MLDSAName(MLDSAParams p);

struct MLDSAKeyPair {
  Bytes publicKey;   // pk = rho || t1
  Bytes privateKey;  // sk = rho || K || tr || s1 || s2 || t0, secret
};

// A fresh key pair from the secure random source.
base::Result<MLDSAKeyPair> MLDSAGenerateKey(MLDSAParams p);
// The key pair of a 32-octet seed xi (other lengths fail with
// "cryptoutil: ml-dsa seed is %d octets, want 32").
base::Result<MLDSAKeyPair> MLDSAKeyFromSeed(MLDSAParams p, ByteView xi);

// Pure ML-DSA over M' = 0 || len(ctx) || ctx || M, hedged with fresh randomness. Errors:
// "cryptoutil: ml-dsa-65 private key is %d octets, want 4032",
// "cryptoutil: ml-dsa context is %d octets, at most 255".
base::Result<Bytes> MLDSASign(MLDSAParams p, ByteView privateKey, ByteView message, ByteView context);
// The same with a given 32-octet rnd (all zero: the deterministic variant) for known
// answers; other lengths fail with "cryptoutil: ml-dsa rnd is %d octets, want 32".
base::Result<Bytes> MLDSASignWith(MLDSAParams p, ByteView privateKey, ByteView message, ByteView context, ByteView rnd);
// Ok, or ErrMLDSAVerifyFailed for a signature that does not verify
// (including one that is malformed inside); input of the wrong length fails with
// "cryptoutil: ml-dsa-65 public key is %d octets, want 1952",
// "cryptoutil: ml-dsa-65 signature is %d octets, want 3309" or the context error above.
base::Result<void> MLDSAVerify(MLDSAParams p, ByteView publicKey, ByteView message, ByteView context,
                               ByteView signature);

}  // namespace kestrune::cryptoutil
