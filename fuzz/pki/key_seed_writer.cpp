// Writes the seeds of pki_parse_private_key_fuzzer that are easier to build than to keep:
// ML-DSA keys in each PKCS#8 form and EC keys in PKCS#8 and SEC1 (with and without their
// curve and public point), under <out>/pki_parse_private_key_fuzzer/<seed>. The RSA and
// PEM fixtures are checked in beside them.
// Usage: pki_key_seed_writer <out>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/internal/cryptoutil/mldsa.h"
#include "engine/internal/pki/der.h"
#include "engine/internal/pki/oids.h"
#include "engine/internal/pki/pki.h"

using namespace kestrune;
using namespace kestrune::pki;
namespace fs = std::filesystem;

namespace {

bool write(const fs::path& dir, const std::string& name, const Bytes& b) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out;
  der::appendTLV(out, tag, content);
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes oid(std::string_view dotted) { return tlv(der::kOID, oids::encode(dotted)); }

// PrivateKeyInfo version 0 around a key of the algorithm (and its parameters).
Bytes pkcs8(const Bytes& alg, const Bytes& key) {
  return tlv(der::kSequence, cat({tlv(der::kInteger, {0}), tlv(der::kSequence, alg), tlv(der::kOctetString, key)}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out>\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "pki_parse_private_key_fuzzer";
  bool ok = true;

  Bytes seed(cryptoutil::kMLDSASeedLen);
  for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(0x40 + i);
  struct Set {
    const char* name;
    cryptoutil::MLDSAParams params;
    std::string_view oid;
  };
  for (const Set& s : {Set{"mldsa44", cryptoutil::MLDSAParams::MLDSA44, oids::kMLDSA44},
                       Set{"mldsa65", cryptoutil::MLDSAParams::MLDSA65, oids::kMLDSA65},
                       Set{"mldsa87", cryptoutil::MLDSAParams::MLDSA87, oids::kMLDSA87}}) {
    ok &= write(dir, std::string(s.name) + "-seed.der", pkcs8(oid(s.oid), tlv(der::kContext | 0, seed)));
    if (s.params != cryptoutil::MLDSAParams::MLDSA44) continue;
    // The expanded forms of the smallest set fit the fuzzer's input length.
    auto kp = cryptoutil::MLDSAKeyFromSeed(s.params, seed);
    if (!kp) return 1;
    ok &= write(dir, std::string(s.name) + "-both.der",
                pkcs8(oid(s.oid), tlv(der::kSequence, cat({tlv(der::kOctetString, seed),
                                                            tlv(der::kOctetString, kp->privateKey)}))));
    ok &= write(dir, std::string(s.name) + "-expanded.der", pkcs8(oid(s.oid), tlv(der::kOctetString, kp->privateKey)));
  }

  // EC keys from a fixed scalar: SEC1 with its curve, PKCS#8 naming the curve, and SEC1
  // inside PKCS#8 naming it twice.
  Bytes d(32, 0x11);
  d[31] = 0x07;
  Bytes sec1Bare = tlv(der::kSequence, cat({tlv(der::kInteger, {1}), tlv(der::kOctetString, d)}));
  Bytes sec1 = tlv(der::kSequence,
                   cat({tlv(der::kInteger, {1}), tlv(der::kOctetString, d), tlv(der::kContextCons | 0, oid(oids::kP256))}));
  Bytes ecAlg = cat({oid(oids::kECPublicKey), oid(oids::kP256)});
  ok &= write(dir, "ec-sec1.der", sec1);
  ok &= write(dir, "ec-p8.der", pkcs8(ecAlg, sec1Bare));
  ok &= write(dir, "ec-p8-curve-twice.der", pkcs8(ecAlg, sec1));
  Bytes d384(48, 0x22);
  ok &= write(dir, "ec384-p8.der", pkcs8(cat({oid(oids::kECPublicKey), oid(oids::kP384)}),
                                         tlv(der::kSequence, cat({tlv(der::kInteger, {1}), tlv(der::kOctetString, d384)}))));

  if (!ok) {
    std::fprintf(stderr, "pki_key_seed_writer: could not write under %s\n", argv[1]);
    return 1;
  }
  return 0;
}
