// Writes the seeds of the chain verification target (chain_input.h): a good chain, a
// cross-signed pair, a loop, sixteen self-issued CAs under one name and one key, and one
// chain for each refusal. Usage: pki_chain_seed_writer <out>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/pki/chain_input.h"

using namespace kestrune::fuzz::chain;
namespace fs = std::filesystem;

namespace {

constexpr uint8_t kIssuing = kCA | kKeyUsage | kCertSign;

// The certificate of name n with key n, issued by name i with key i.
Spec by(uint8_t n, uint8_t i, uint8_t flags = 0, uint8_t serial = 0) {
  return Spec{n, i, n, i, flags, serial};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out>\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "pki_verify_chain_fuzzer";
  std::error_code ec;
  fs::create_directories(dir, ec);
  const Spec root = by(3, 3, kIssuing);
  std::vector<Spec> sixteen;
  for (uint8_t i = 0; i < 16; i++) sixteen.push_back(by(1, 1, kCA, i));
  struct Seed {
    const char* name;
    Input in;
  };
  const Seed seeds[] = {
      // N0 <- N1 <- N2 <- N3 (root).
      {"good", {by(0, 1), {root}, {by(1, 2, kIssuing), by(2, 3, kIssuing)}}},
      {"leaf-is-root", {root, {root}, {}}},
      // Two N1 with key 1: one issued by N2, which no root issued, the other by the root.
      {"cross-signed", {by(0, 1), {root}, {by(1, 2, kCA), by(1, 3, kCA, 1), by(2, 1, kCA)}}},
      // N1 and N2 issue each other; the root is of another name.
      {"loop", {by(0, 1), {root}, {by(1, 2, kCA), by(2, 1, kCA)}}},
      // Sixteen self-issued N1 sharing key 1: each issues every other.
      {"sixteen-self-issued", {by(0, 1), {root}, sixteen}},
      // N2 allows no intermediate below it, but N1 is one.
      {"path-length", {by(0, 1), {root}, {by(1, 2, kCA), by(2, 3, kCA | 1 << 3)}}},
      {"expired-intermediate", {by(0, 1), {root}, {by(1, 3, kCA | kExpired)}}},
      {"not-yet-valid-leaf", {by(0, 1, kNotYetValid), {root}, {by(1, 3, kCA)}}},
      {"issuer-not-ca", {by(0, 1), {root}, {by(1, 3)}}},
      {"no-cert-sign", {by(0, 1), {root}, {by(1, 3, kCA | kKeyUsage)}}},
      {"critical-extension", {by(0, 1), {root}, {by(1, 3, kCA | kCritical)}}},
      // N1 named as issued by the root but signed with key 2...
      {"wrong-signer", {by(0, 1), {root}, {Spec{1, 3, 1, 2, kCA}}}},
      // ...which a second root of that name holds.
      {"second-root", {by(0, 1), {root, Spec{3, 3, 2, 2, kIssuing}}, {Spec{1, 3, 1, 2, kCA}}}},
      // Seven intermediates in a line, each (name, key) once: one certificate more than a
      // path may hold.
      {"too-long",
       {Spec{0, 1, 0, 1},
        {root},
        {Spec{1, 2, 1, 2, kCA}, Spec{2, 1, 2, 2, kCA}, Spec{1, 2, 2, 1, kCA}, Spec{2, 1, 1, 0, kCA},
         Spec{1, 2, 0, 0, kCA}, Spec{2, 1, 0, 3, kCA}, Spec{1, 3, 3, 3, kCA}}}},
  };
  bool ok = true;
  for (const Seed& s : seeds) {
    std::vector<uint8_t> b = encode(s.in);
    std::ofstream f(dir / s.name, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    if (!f) ok = false;
  }
  return ok ? 0 : 1;
}
