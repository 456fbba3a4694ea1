// Certificates from the other side of IKE_AUTH (CERT payloads), and PEM text. A certificate
// that parses keeps its exact DER, its pieces lie inside it, and the identity, usage,
// signature and chain checks run on it without failing in any other way than by an error.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine/internal/pki/pki.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::pki;

namespace {

bool inside(const Bytes& part, const Bytes& whole) {
  return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

void exercise(const CertPtr& c) {
  FUZZ_CHECK(inside(c->rawTBS, c->der));
  FUZZ_CHECK(inside(c->rawSubject, c->rawTBS));
  FUZZ_CHECK(inside(c->rawIssuer, c->rawTBS));
  FUZZ_CHECK(inside(c->publicKey.spki, c->rawTBS));
  FUZZ_CHECK(c->publicKey.kind != KeyKind::RSA || !c->publicKey.rsaN.empty());
  for (uint8_t type : {kIDIPv4Addr, kIDFQDN, kIDRFC822Addr, kIDIPv6Addr, kIDDERASN1DN}) {
    (void)CertMatchesID(*c, type, c->rawSubject);
  }
  if (!c->dnsNames.empty()) {
    const std::string& n = c->dnsNames.front();
    FUZZ_CHECK(CertMatchesID(*c, kIDFQDN, Bytes(n.begin(), n.end())).ok());
  }
  FUZZ_CHECK(CertMatchesID(*c, kIDDERASN1DN, c->rawSubject).ok());
  (void)RequireServerUsage(*c);
  (void)c->CheckSignatureFrom(c->publicKey);
  // Its own issuer candidate among the intermediates: a loop the search must leave.
  CertPtr self[] = {c};
  CertPool none;
  auto chain = VerifyChain(c, self, none, Time(std::chrono::seconds(1893456000)));
  FUZZ_CHECK(!chain);
  CertPool roots;
  roots.Add(c);
  auto trusted = VerifyChain(c, {}, roots, c->notBefore);
  FUZZ_CHECK(!trusted || trusted->size() == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  if (auto c = ParseCertificate(in)) {
    FUZZ_CHECK(std::equal((*c)->der.begin(), (*c)->der.end(), in.begin(), in.end()));
    exercise(*c);
  }
  if (auto all = ParseCertificates(in)) {
    FUZZ_CHECK(!all->empty());
    for (const CertPtr& c : *all) exercise(c);
  }
  (void)ParsePrivateKey(in);
  return 0;
}
