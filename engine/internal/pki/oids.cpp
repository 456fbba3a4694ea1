#include "engine/internal/pki/oids.h"

#include <charconv>

namespace kestrune::pki::oids {

namespace {
struct Named {
  std::string_view oid, name;
};
constexpr Named kNames[] = {
    {"1.3.101.112", "Ed25519"},
    {"1.3.101.113", "Ed448"},
    {"1.3.101.110", "X25519"},
    {"1.3.101.111", "X448"},
    {"1.2.840.10040.4.1", "DSA"},
    {"1.2.840.113549.1.1.10", "RSA-PSS"},
    {"1.2.840.113549.1.1.5", "sha1WithRSAEncryption"},
    {"1.2.840.113549.1.1.4", "md5WithRSAEncryption"},
    {"1.2.840.10045.4.1", "ecdsa-with-SHA1"},
    {"1.2.840.10045.3.1.1", "P-192"},
    {"1.3.132.0.33", "P-224"},
    {"1.3.132.0.10", "secp256k1"},
    {"1.3.36.3.3.2.8.1.1.7", "brainpoolP256r1"},
    {"1.3.36.3.3.2.8.1.1.11", "brainpoolP384r1"},
    {"1.3.36.3.3.2.8.1.1.13", "brainpoolP512r1"},
    {"1.2.156.10197.1.301", "SM2"},
    {"2.5.29.30", "name constraints"},
    {"2.5.29.32", "certificate policies"},
    {"2.5.29.36", "policy constraints"},
    {"2.5.29.54", "inhibit any-policy"},
};
}  // namespace

std::string name(std::string_view oid) {
  for (const auto& n : kNames)
    if (n.oid == oid) return std::string(n.name);
  return std::string(oid);
}

std::vector<uint8_t> encode(std::string_view oid) {
  std::vector<uint64_t> arcs;
  while (!oid.empty()) {
    size_t dot = oid.find('.');
    std::string_view part = oid.substr(0, dot);
    uint64_t v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    oid.remove_prefix(dot + 1);
  }
  std::vector<uint8_t> out;
  auto put = [&](uint64_t v) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v);
    while (n > 1) out.push_back(static_cast<uint8_t>(tmp[--n] | 0x80));
    out.push_back(tmp[0]);
  };
  if (arcs.size() >= 2) put(arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); i++) put(arcs[i]);
  return out;
}

}  // namespace kestrune::pki::oids
