// Signature algorithms of certificate authentication: the hash algorithms announced in
// SIGNATURE_HASH_ALGORITHMS (RFC 7427 section 4), the table of signature algorithms this
// engine signs and verifies with, and the AUTH data formats of methods 14 and 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/internal/cryptoutil/mldsa.h"
#include "engine/internal/ikev2/payload/payload.h"

namespace kestrune::ike {

using Bytes = payload::Bytes;
using ByteView = payload::ByteView;

// Hash algorithm identifiers (RFC 7427 registry).
inline constexpr uint16_t kHashSHA256 = 2;
inline constexpr uint16_t kHashSHA384 = 3;
inline constexpr uint16_t kHashSHA512 = 4;
inline constexpr uint16_t kHashIdentity = 5;  // the octets themselves (ML-DSA, RFC 9593)

enum class SigKeyKind { RSA, ECDSA, MLDSA, Other };

// What the choice of a signature algorithm needs to know about a key.
struct SigKey {
  SigKeyKind kind = SigKeyKind::Other;
  int curveBits = 0;                             // ECDSA: 256, 384 or 521
  std::optional<cryptoutil::MLDSAParams> mldsa;  // ML-DSA: the parameter set
  std::string typeName;                          // the key's type in error texts
};

// One row of the signature algorithm table.
struct SigAlg {
  int row = 0;  // 1..9
  SigKeyKind kind = SigKeyKind::Other;
  uint16_t hash = 0;
  int digest = 0;  // libgcrypt's message digest, 0 for ML-DSA (pure: no digest)
  ByteView algID;  // AlgorithmIdentifier, DER
  std::optional<cryptoutil::MLDSAParams> mldsa;
};

// The nine rows, in search order.
const std::vector<SigAlg>& sigAlgTable();

// SIGNATURE_HASH_ALGORITHMS with 5, 4, 3, 2.
void addSigHashNotify(payload::Builder& b);
// The identifiers of the first SIGNATURE_HASH_ALGORITHMS notify (an odd last octet is
// ignored); empty when there is none.
std::vector<uint16_t> findSigHashes(std::span<const payload::RawPayload> payloads);

// The row to sign with for a key, given the hashes the peer accepts (empty: any).
base::Result<SigAlg> chooseSigAlg(const SigKey& key, std::span<const uint16_t> peerHashes);

// Digest of octets with a libgcrypt message digest.
Bytes hashOctets(int digest, ByteView octets);

// Method 14 AUTH data: length octet ‖ AlgorithmIdentifier ‖ signature.
Bytes digitalAuthData(const SigAlg& alg, ByteView signature);
struct DigitalAuth {
  SigAlg alg;
  ByteView signature;  // into the parsed data
};
// The row named by method 14 AUTH data, and the signature after it.
base::Result<DigitalAuth> parseDigitalAuth(ByteView data);

}  // namespace kestrune::ike
