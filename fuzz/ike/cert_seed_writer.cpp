// Writes the seeds of the certificate AUTH target: CERT (leaf, CA) and AUTH payloads as a
// responder sends them, for an RSA, an ECDSA and an ML-DSA key, with method 14 and (RSA)
// method 1. Usage: ike_cert_seed_writer <out>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/internal/ikev2/ike/cert_testing.h"

using namespace kestrune;
using ike::Bytes;
using payload::PayloadType;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path dir = fs::path(argv[1]) / "ike_cert_auth_fuzzer";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const Bytes octets(64, 0x42);
  ike::testcert::CA ca = ike::testcert::newCA("Seed CA");
  struct Seed {
    const char* name;
    ike::testcert::Alg alg;
    std::vector<uint16_t> hashes;
  };
  const Seed seeds[] = {
      {"rsa_digital", ike::testcert::Alg::RSA, {2}},
      {"rsa_legacy", ike::testcert::Alg::RSA, {}},
      {"ecdsa", ike::testcert::Alg::P384, {3}},
      {"mldsa44", ike::testcert::Alg::MLDSA44, {5}},
  };
  bool ok = true;
  for (const Seed& s : seeds) {
    auto cred = ike::credentialFromTLS(ike::testcert::leafOf(ca, {}, s.alg));
    if (!cred) return 1;
    auto auth = ike::signAuth(*cred, octets, s.hashes);
    if (!auth) return 1;
    payload::Builder b;
    b.Add(PayloadType::IDr, false, Bytes{2, 0, 0, 0, 'g', 'w'});
    b.Add(PayloadType::CERT, false, payload::MarshalCert(payload::CertEncoding::X509_CERT_SIGNATURE, cred->chain[0]));
    b.Add(PayloadType::CERT, false, payload::MarshalCert(payload::CertEncoding::X509_CERT_SIGNATURE, ca.cert.der));
    b.Add(PayloadType::AUTH, false, payload::MarshalAuth(auth->Method, auth->Data));
    std::ofstream f(dir / s.name, std::ios::binary | std::ios::trunc);
    f.put(static_cast<char>(b.FirstType()));
    f.write(reinterpret_cast<const char*>(b.Bytes().data()), static_cast<std::streamsize>(b.Bytes().size()));
    if (!f) ok = false;
  }
  return ok ? 0 : 1;
}
