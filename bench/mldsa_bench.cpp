// ML-DSA key generation, signing and verification per parameter set, with OpenSSL's ECDSA
// over P-256 (sign and verify of a SHA-256 digest) measured in the same run as the classical
// reference an IKE_AUTH signature costs today. The goal is signing ML-DSA-87 well under
// 10 ms. Signing time varies with the number of rejected candidates, so each iteration signs
// another message; run with repetitions.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <string>

#include "engine/internal/cryptoutil/mldsa.h"

namespace {

using kestrune::cryptoutil::Bytes;
using kestrune::cryptoutil::MLDSAParams;

constexpr MLDSAParams kSets[] = {MLDSAParams::MLDSA44, MLDSAParams::MLDSA65, MLDSAParams::MLDSA87};

// The counter fills the first eight bytes, lowest byte first, and the other 248 stay 0x42. For i =
// 258 the message starts 02 01 00, and two different counters never give the same message.
Bytes message(uint64_t i) {
  Bytes m(256, 0x42);
  for (int b = 0; b < 8; ++b) m[b] = static_cast<uint8_t>(i >> (8 * b));
  return m;
}

void keyGen(benchmark::State& state, MLDSAParams p) {
  for (auto _ : state) {
    auto kp = kestrune::cryptoutil::MLDSAGenerateKey(p);
    if (!kp) state.SkipWithError(kp.error().message().c_str());
    // Nothing else reads the result, so this keeps the compiler from treating the timed work as
    // dead.
    benchmark::DoNotOptimize(kp);
  }
}

void sign(benchmark::State& state, MLDSAParams p) {
  auto kp = kestrune::cryptoutil::MLDSAGenerateKey(p);
  uint64_t i = 0;
  for (auto _ : state) {
    // Building the 256-byte message falls inside the timed region. The ECDSA signing loop does the
    // same, so both figures carry that overhead.
    auto sig = kestrune::cryptoutil::MLDSASign(p, kp->privateKey, message(i++), {});
    if (!sig) state.SkipWithError(sig.error().message().c_str());
    benchmark::DoNotOptimize(sig);
  }
}

// Key, message and signature are made once before the loop, so the timing covers the check alone.
void verify(benchmark::State& state, MLDSAParams p) {
  auto kp = kestrune::cryptoutil::MLDSAGenerateKey(p);
  const Bytes msg = message(0);
  auto sig = kestrune::cryptoutil::MLDSASign(p, kp->privateKey, msg, {});
  for (auto _ : state) {
    auto ok = kestrune::cryptoutil::MLDSAVerify(p, kp->publicKey, msg, {}, *sig);
    if (!ok) state.SkipWithError(ok.error().message().c_str());
  }
}

// The caller owns the returned key and must free it with EVP_PKEY_free. The curve can be set only
// after keygen_init has put the context into key generation mode.
EVP_PKEY* p256Key() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, NID_X9_62_prime256v1);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

Bytes ecdsaSign(EVP_PKEY* key, const Bytes& msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t n = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
  // With a null output buffer this call only reports the largest possible signature size, which
  // sizes the buffer for the real call.
  EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size());
  Bytes sig(n);
  EVP_DigestSign(md, sig.data(), &n, msg.data(), msg.size());
  // A DER-encoded ECDSA signature varies in length, so the second call may write fewer bytes than
  // were reserved. The unused tail has to go before the signature is verified.
  sig.resize(n);
  EVP_MD_CTX_free(md);
  return sig;
}

void ecdsaP256Sign(benchmark::State& state) {
  EVP_PKEY* key = p256Key();
  uint64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(ecdsaSign(key, message(i++)));
  EVP_PKEY_free(key);
}

void ecdsaP256Verify(benchmark::State& state) {
  EVP_PKEY* key = p256Key();
  const Bytes msg = message(0);
  const Bytes sig = ecdsaSign(key, msg);
  for (auto _ : state) {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key);
    // OpenSSL returns 1 only for a valid signature; 0 and negative values are both failures, so a
    // plain truth test would accept an error.
    if (EVP_DigestVerify(md, sig.data(), sig.size(), msg.data(), msg.size()) != 1) state.SkipWithError("verify");
    EVP_MD_CTX_free(md);
  }
  EVP_PKEY_free(key);
}

}  // namespace

int main(int argc, char** argv) {
  for (MLDSAParams p : kSets) {
    const std::string name(kestrune::cryptoutil::MLDSAName(p));
    // The trailing p is passed on to the benchmark function as its second argument.
    benchmark::RegisterBenchmark((name + "/keygen").c_str(), keyGen, p)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((name + "/sign").c_str(), sign, p)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((name + "/verify").c_str(), verify, p)->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("ECDSA-P256/sign (openssl)", ecdsaP256Sign)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ECDSA-P256/verify (openssl)", ecdsaP256Verify)->Unit(benchmark::kMicrosecond);
  // Initialize removes the flags it knows from argv, so anything left besides the program name is
  // unrecognized and ends the run with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
