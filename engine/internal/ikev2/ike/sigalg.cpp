/*
 * Chooses the signature algorithm for a key and reads and writes the octets that name it on the
 * wire. One static table drives both directions: chooseSigAlg picks a row to sign with,
 * digitalAuthData puts that row's AlgorithmIdentifier before the signature, and parseDigitalAuth
 * finds the row again by comparing those octets. The peer's hash list that limits the choice comes
 * from findSigHashes, the reading side of addSigHashNotify.
 */
#include "engine/internal/ikev2/ike/sigalg.h"

#include <gcrypt.h>

#include <algorithm>

#include "base/printf.h"

namespace kestrune::ike {

using payload::NotifyType;

namespace {

// AlgorithmIdentifier ::= SEQUENCE { OID, parameters }: RSA with NULL parameters
// (RFC 4055), ECDSA (RFC 5758) and ML-DSA (RFC 9881) with none (RFC 7427 appendix A).
constexpr uint8_t kRSA256[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                               0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00};
constexpr uint8_t kRSA384[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                               0xf7, 0x0d, 0x01, 0x01, 0x0c, 0x05, 0x00};
constexpr uint8_t kRSA512[] = {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86,
                               0xf7, 0x0d, 0x01, 0x01, 0x0d, 0x05, 0x00};
constexpr uint8_t kECDSA256[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02};
constexpr uint8_t kECDSA384[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x03};
constexpr uint8_t kECDSA512[] = {0x30, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x04};
constexpr uint8_t kMLDSA44[] = {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x11};
constexpr uint8_t kMLDSA65[] = {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x12};
constexpr uint8_t kMLDSA87[] = {0x30, 0x0b, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x03, 0x13};

}  // namespace

const std::vector<SigAlg>& sigAlgTable() {
  using P = cryptoutil::MLDSAParams;
  // Each row's algID refers to one of the constexpr arrays above, which have static storage, so a
  // SigAlg copied out of the table stays usable. RSA and ECDSA rows are told apart by kind and
  // hash; the ML-DSA rows share kHashIdentity and differ in mldsa.
  static const std::vector<SigAlg> table = {
      {1, SigKeyKind::RSA, kHashSHA256, GCRY_MD_SHA256, kRSA256, std::nullopt},
      {2, SigKeyKind::RSA, kHashSHA384, GCRY_MD_SHA384, kRSA384, std::nullopt},
      {3, SigKeyKind::RSA, kHashSHA512, GCRY_MD_SHA512, kRSA512, std::nullopt},
      {4, SigKeyKind::ECDSA, kHashSHA256, GCRY_MD_SHA256, kECDSA256, std::nullopt},
      {5, SigKeyKind::ECDSA, kHashSHA384, GCRY_MD_SHA384, kECDSA384, std::nullopt},
      {6, SigKeyKind::ECDSA, kHashSHA512, GCRY_MD_SHA512, kECDSA512, std::nullopt},
      {7, SigKeyKind::MLDSA, kHashIdentity, 0, kMLDSA44, P::MLDSA44},
      {8, SigKeyKind::MLDSA, kHashIdentity, 0, kMLDSA65, P::MLDSA65},
      {9, SigKeyKind::MLDSA, kHashIdentity, 0, kMLDSA87, P::MLDSA87},
  };
  return table;
}

void addSigHashNotify(payload::Builder& b) {
  Bytes data;
  for (uint16_t h : {kHashIdentity, kHashSHA512, kHashSHA384, kHashSHA256}) {
    // High octet first, so 5 is sent as 00 05.
    data.push_back(static_cast<uint8_t>(h >> 8));
    data.push_back(static_cast<uint8_t>(h));
  }
  b.Add(payload::PayloadType::Notify, false,
        payload::MarshalNotify(payload::ProtocolID{0}, NotifyType::SIGNATURE_HASH_ALGORITHMS, {}, data));
}

std::vector<uint16_t> findSigHashes(std::span<const payload::RawPayload> payloads) {
  std::vector<uint16_t> out;
  auto n = payload::FindNotify(payloads, NotifyType::SIGNATURE_HASH_ALGORITHMS);
  if (!n) return out;
  // Written as i + 1 < size because size - 1 would wrap on empty data. With the three octets 00 02
  // 00, i = 0 yields 2 and i = 2 ends the loop.
  for (size_t i = 0; i + 1 < n->Data.size(); i += 2)
    out.push_back(static_cast<uint16_t>(n->Data[i] << 8 | n->Data[i + 1]));
  return out;
}

base::Result<SigAlg> chooseSigAlg(const SigKey& key, std::span<const uint16_t> peerHashes) {
  auto accepted = [&](uint16_t h) {
    return peerHashes.empty() || std::find(peerHashes.begin(), peerHashes.end(), h) != peerHashes.end();
  };
  const auto& table = sigAlgTable();
  if (key.kind == SigKeyKind::RSA || key.kind == SigKeyKind::ECDSA) {
    std::vector<uint16_t> order = {kHashSHA256, kHashSHA384, kHashSHA512};
    // An ECDSA key tries the hash that fits its curve first. For a 384-bit key and peer hashes {2,
    // 4}, 3 is skipped and 4 is taken, which is row 6.
    if (key.kind == SigKeyKind::ECDSA && key.curveBits == 384) order = {kHashSHA384, kHashSHA512, kHashSHA256};
    if (key.kind == SigKeyKind::ECDSA && key.curveBits == 521) order = {kHashSHA512, kHashSHA384, kHashSHA256};
    // The preference is ours: the order of the peer's list has no effect. An RSA key with peer
    // hashes {4, 3} skips 2 and takes 3, which is row 2.
    for (uint16_t h : order) {
      if (!accepted(h)) continue;
      for (const SigAlg& a : table) {
        if (a.kind == key.kind && a.hash == h) return a;
      }
    }
    return base::Fail(base::Error::New("ike: no signature-hash algorithm in common with peer"));
  }
  if (key.kind == SigKeyKind::MLDSA) {
    if (!accepted(kHashIdentity)) {
      return base::Fail(
          base::Error::New("ike: peer does not accept the Identity hash, which ML-DSA requires (RFC 9593)"));
    }
    // A key without a parameter set matches no row and ends in the error below as "unknown".
    for (const SigAlg& a : table) {
      if (a.kind == SigKeyKind::MLDSA && key.mldsa && a.mldsa == key.mldsa) return a;
    }
    std::string set = key.mldsa ? std::string(cryptoutil::MLDSAName(*key.mldsa)) : std::string("unknown");
    return base::Fail(base::Error::New(base::Sprintf("ike: unsupported ML-DSA parameter set %s", set)));
  }
  return base::Fail(base::Error::New(base::Sprintf("ike: unsupported key type %s", key.typeName)));
}

Bytes hashOctets(int digest, ByteView octets) {
  // Needs a real libgcrypt digest, not the 0 of the ML-DSA rows. The buffer is sized first because
  // gcry_md_hash_buffer writes the whole digest into it, 32 octets for SHA-256.
  Bytes out(gcry_md_get_algo_dlen(digest));
  gcry_md_hash_buffer(digest, out.data(), octets.data(), octets.size());
  return out;
}

Bytes digitalAuthData(const SigAlg& alg, ByteView signature) {
  Bytes out;
  out.reserve(1 + alg.algID.size() + signature.size());
  // One octet is enough for the length: the longest identifier in the table has 15 octets.
  out.push_back(static_cast<uint8_t>(alg.algID.size()));
  out.insert(out.end(), alg.algID.begin(), alg.algID.end());
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

base::Result<DigitalAuth> parseDigitalAuth(ByteView data) {
  if (data.empty()) return base::Fail(base::Error::New("ike: empty digital-signature AUTH"));
  size_t n = data[0];
  // n is at most 255, so n + 1 cannot wrap. With exactly n + 1 octets the check passes and the
  // signature is empty.
  if (data.size() < n + 1) return base::Fail(base::Error::New("ike: digital-signature AUTH truncated"));
  ByteView id = data.subspan(1, n);
  for (const SigAlg& a : sigAlgTable()) {
    // The four-iterator form of std::equal compares the lengths too, so a mere prefix of an
    // identifier does not match. The parameters count as well: an RSA identifier without its NULL
    // is not recognized. The signature is a view, so data must outlive the result.
    if (std::equal(id.begin(), id.end(), a.algID.begin(), a.algID.end())) return DigitalAuth{a, data.subspan(1 + n)};
  }
  return base::Fail(base::Error::New("ike: unrecognized signature AlgorithmIdentifier"));
}

}  // namespace kestrune::ike
