// The checks of a peer's certificate AUTH on arbitrary inner payloads: the first input
// octet is the type of the first payload, the rest the chain. CERT payloads go through
// parseCertChain and the chain check against a fixed root; the AUTH through its method 14
// format and, when the leaf parses, through the signature check with the leaf's key.
#include <cstddef>
#include <cstdint>

#include "engine/internal/ikev2/ike/cert_auth.h"
#include "engine/internal/ikev2/ike/sk.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune;
using ike::Bytes;
using ike::ByteView;
using payload::PayloadType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const Bytes kOctets(64, 0x42);  // what the seeds' AUTHs sign
  static const pki::CertPool kRoots;
  auto in = ike::parseInnerPayloads(PayloadType{data[0]}, ByteView(data + 1, size - 1));
  if (!in) return 0;
  std::optional<payload::AuthPayload> auth;
  for (const payload::RawPayload& p : *in) {
    if (p.Type != PayloadType::AUTH) continue;
    if (auto a = payload::ParseAuth(p.Body)) auth = std::move(*a);
    break;
  }
  if (auth && auth->Method == payload::AuthMethod::DIGITAL_SIGNATURE) {
    if (auto d = ike::parseDigitalAuth(auth->Data)) {
      // The format has no slack: what parses is rebuilt octet for octet.
      FUZZ_CHECK(ike::digitalAuthData(d->alg, d->signature) == auth->Data);
    }
  }
  auto chain = ike::parseCertChain(*in);
  if (!chain) return 0;
  FUZZ_CHECK(!chain->leaf.empty());
  // No root is trusted: nothing may pass.
  FUZZ_CHECK(!ike::verifyPeerCertChain(chain->leaf, chain->others, kRoots));
  auto leaf = pki::ParseCertificate(chain->leaf);
  if (leaf && auth) (void)ike::verifyAuth((*leaf)->publicKey, auth->Method, kOctets, auth->Data);
  return 0;
}
