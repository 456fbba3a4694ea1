// Private keys as an operator's key file holds them: PEM or DER, PKCS#8 (RSA, EC, ML-DSA in
// its seed, expanded or both forms), PKCS#1 and SEC1. A key that parses has a public half
// that reads back from its own SubjectPublicKeyInfo, and signs what that half verifies.
// DER that parses reads the same under the PEM label of its form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/internal/pki/pki.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::pki;

namespace {

// RSA signing costs grow with the modulus; larger ones are read, not used.
constexpr size_t kMaxSignedModulus = 512;

std::string base64(ByteView in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
    if ((i / 3 + 1) % 16 == 0) out += '\n';
  }
  return out;
}

std::string pem(std::string_view label, ByteView der) {
  std::string b = base64(der);
  if (!b.empty() && b.back() != '\n') b += '\n';
  return "-----BEGIN " + std::string(label) + "-----\n" + b + "-----END " + std::string(label) + "-----\n";
}

ByteView view(const std::string& s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

void exercise(const PrivateKey& k) {
  const PublicKey& pub = k.Public();
  FUZZ_CHECK(k.kind() != KeyKind::Unsupported);
  auto again = ParsePublicKey(pub.spki);
  FUZZ_CHECK(again.has_value() && *again == pub);
  const Bytes message = {'k', 'e', 's', 't', 'r', 'u', 'n', 'e'};
  switch (k.kind()) {
    case KeyKind::ECDSA: {
      Bytes digest = Digest(Hash::SHA256, message);
      auto sig = k.SignDigest(Hash::SHA256, digest);
      FUZZ_CHECK(sig.has_value());
      FUZZ_CHECK(pub.VerifyDigest(Hash::SHA256, digest, *sig).ok());
      break;
    }
    case KeyKind::MLDSA: {
      const Bytes ctx = {1, 2, 3};
      auto sig = k.SignMLDSA(message, ctx);
      FUZZ_CHECK(sig.has_value());
      FUZZ_CHECK(pub.VerifyMLDSA(message, ctx, *sig).ok());
      break;
    }
    case KeyKind::RSA: {
      if (pub.rsaN.size() > kMaxSignedModulus) break;
      Bytes digest = Digest(Hash::SHA256, message);
      // A key whose parts do not belong together may refuse to sign, but must not sign wrongly.
      if (auto sig = k.SignDigest(Hash::SHA256, digest)) {
        FUZZ_CHECK(pub.VerifyDigest(Hash::SHA256, digest, *sig).ok());
      }
      break;
    }
    case KeyKind::Unsupported:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto key = ParsePrivateKey(in);
  if (!key) return 0;
  exercise(**key);
  if (std::string_view(reinterpret_cast<const char*>(data), size).find("-----BEGIN ") != std::string_view::npos) {
    return 0;
  }
  bool same = false;
  for (std::string_view label : {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"}) {
    auto armoured = ParsePrivateKey(view(pem(label, in)));
    if (!armoured) continue;
    FUZZ_CHECK((*armoured)->Public() == (*key)->Public());
    same = true;
  }
  FUZZ_CHECK(same);
  return 0;
}
