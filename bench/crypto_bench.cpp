// ESP crypter throughput against the primitives underneath, in one run:
//   ours      cryptoutil's ESPCrypter (Seal appends to a reused buffer, Open copies out)
//   libgcrypt the plain library loop: the same handles opened and keyed once, per packet
//             only the IV/nonce changes (AEAD: setiv, authenticate, crypt, tag; CBC: IV
//             from gcry_create_nonce, setiv, crypt, libgcrypt's own HMAC reset/write/read)
//   openssl   OpenSSL's EVP interface used the same way (context keyed once, new IV per
//             packet; CBC with EVP_MAC HMAC re-initialised per packet)
// After the runs a table gives, for every crypter, operation and size, the three times per
// packet and the ratios ours/libgcrypt and ours/openssl as throughput (higher is better;
// the goal is ours/libgcrypt >= 0.9 at 1400 octets). Times are CPU time per packet, the
// best of the repetitions; run with repetitions and random interleaving (the runner script
// does) so that a busy moment does not fall on one side only.
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/internal/cryptoutil/esp_crypter.h"

namespace {

using kestrune::cryptoutil::ByteView;
using kestrune::cryptoutil::Bytes;
using kestrune::cryptoutil::ESPCrypter;
using kestrune::cryptoutil::Hash;

// Seals and opens packets of three sizes with five cipher suites, each through three
// implementations that use the same key material. registerAll encodes operation, suite, size and
// implementation in the benchmark name, and TableReporter splits that name again to place each
// time in its table. The plain implementations share one shape, a constructor taking a Suite plus
// seal and open, so plainSeal and plainOpen can drive them all. Keys are set up before the timed
// loops, which leaves only per-packet work in the measurement.
constexpr size_t kSizes[] = {64, 512, 1400};
constexpr size_t kCBCBlock = 16;

enum class Kind { GCM, ChaCha, CBC };

struct Suite {
  // Becomes one part of the benchmark name, which is split at '/', so it must not contain a slash.
  const char* name;
  Kind kind;
  size_t keyLen;   // cipher key octets
  Hash hash;       // CBC only
  size_t icvLen;   // CBC only
};

const Suite kSuites[] = {
    {"AES-128-GCM", Kind::GCM, 16, Hash::SHA256, 16},
    {"AES-256-GCM", Kind::GCM, 32, Hash::SHA256, 16},
    {"ChaCha20-Poly1305", Kind::ChaCha, 32, Hash::SHA256, 16},
    {"AES-128-CBC+HMAC-SHA1-96", Kind::CBC, 16, Hash::SHA1, 12},
    {"AES-256-CBC+HMAC-SHA2-256-128", Kind::CBC, 32, Hash::SHA256, 16},
};

// Long enough for the longest use in the plain loops: a 32-octet cipher key followed by 4 octets
// that start the AEAD nonce.
const Bytes kKey(64, 0x5a);
const Bytes kIntegKey(64, 0xa5);
const Bytes kAAD{0x00, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x01};

// CBC plaintexts must be whole blocks; round the packet size up as ESP padding would.
size_t plainLen(const Suite& s, size_t n) { return s.kind == Kind::CBC ? (n + kCBCBlock - 1) / kCBCBlock * kCBCBlock : n; }

std::unique_ptr<ESPCrypter> makeOurs(const Suite& s) {
  using namespace kestrune::cryptoutil;
  switch (s.kind) {
    case Kind::GCM: return std::move(*NewAESGCMESPCrypter(static_cast<int>(s.keyLen * 8), kKey));
    case Kind::ChaCha: return std::move(*NewChaCha20Poly1305ESPCrypter(kKey));
    case Kind::CBC: {
      // The HMAC key is as long as the hash output, 20 or 32 octets, while icvLen is the shortened
      // tag that goes on the wire, 12 or 16. The plain loops use the same lengths, or the
      // comparison would not be even.
      size_t hlen = s.hash == Hash::SHA1 ? 20 : 32;
      return std::move(*NewAESCBCESPCrypter(static_cast<int>(s.keyLen * 8), kKey, NewHMACIntegrity(s.hash, hlen, s.icvLen),
                                            ByteView(kIntegKey).first(hlen)));
    }
  }
  return nullptr;
}

// Counts the packet size asked for, not the padded one: a 1400-octet CBC packet is processed as
// 1408 octets but reported as 1400.
void setCommon(benchmark::State& state, size_t n) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// --- ours -------------------------------------------------------------------------------

void oursSeal(benchmark::State& state, const Suite& s, size_t n) {
  auto c = makeOurs(s);
  const Bytes plain(plainLen(s, n), 0x42);
  Bytes dst;
  dst.reserve(2048);
  for (auto _ : state) {
    // Seal appends, so without this the buffer would grow with each packet; the reserved 2048
    // octets stay in place.
    dst.clear();
    if (c->Seal(dst, kAAD, plain)) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(dst.data());
  }
  setCommon(state, n);
}

void oursOpen(benchmark::State& state, const Suite& s, size_t n) {
  auto c = makeOurs(s);
  const Bytes plain(plainLen(s, n), 0x42);
  // One packet is sealed before the loop and opened over and over, so this works only while Open
  // leaves its input unchanged.
  Bytes sealed, dst;
  dst.reserve(2048);
  (void)c->Seal(sealed, kAAD, plain);
  for (auto _ : state) {
    dst.clear();
    if (c->Open(dst, kAAD, sealed)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(dst.data());
  }
  setCommon(state, n);
}

// --- plain libgcrypt ----------------------------------------------------------------------

int gcryAES(size_t keyLen) {
  return keyLen == 16 ? GCRY_CIPHER_AES128 : keyLen == 24 ? GCRY_CIPHER_AES192 : GCRY_CIPHER_AES256;
}
int gcryMD(Hash h) { return h == Hash::SHA1 ? GCRY_MD_SHA1 : GCRY_MD_SHA256; }

// One handle serves both directions, because setting the IV starts a new message under the same
// key. The 12-octet nonce is 4 fixed octets taken from behind the cipher key, then 8 that change
// per packet.
struct GcryAEAD {
  gcry_cipher_hd_t h = nullptr;
  uint8_t nonce[12] = {};
  uint64_t ctr = 0;
  explicit GcryAEAD(const Suite& s) {
    if (s.kind == Kind::GCM) {
      gcry_cipher_open(&h, gcryAES(s.keyLen), GCRY_CIPHER_MODE_GCM, 0);
    } else {
      gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
    }
    gcry_cipher_setkey(h, kKey.data(), s.keyLen);
    std::memcpy(nonce, kKey.data() + s.keyLen, 4);
  }
  ~GcryAEAD() { gcry_cipher_close(h); }
  // out: IV | ciphertext | tag
  void seal(const uint8_t* in, size_t n, uint8_t* out) {
    // Counting up before use gives each sealed packet its own nonce, which both AEAD modes require
    // under one key.
    ++ctr;
    // Writes the counter with its highest octet first: 258 ends in the octets 1 and 2.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(ctr >> (56 - 8 * i));
    // Only the changing 8 octets travel with the packet; open puts them back behind the fixed 4.
    // The output takes n + 24 octets in all: 8 of IV, n of ciphertext and 16 of tag.
    std::memcpy(out, nonce + 4, 8);
    // The order is fixed: IV, then additional data, then payload, and the tag only when all of
    // these have gone in.
    gcry_cipher_setiv(h, nonce, 12);
    gcry_cipher_authenticate(h, kAAD.data(), kAAD.size());
    gcry_cipher_encrypt(h, out + 8, n, in, n);
    gcry_cipher_gettag(h, out + 8 + n, 16);
  }
  bool open(const uint8_t* in, size_t n, uint8_t* out) {
    std::memcpy(nonce + 4, in, 8);
    gcry_cipher_setiv(h, nonce, 12);
    gcry_cipher_authenticate(h, kAAD.data(), kAAD.size());
    // Plaintext is written before the tag is checked, so out may be used only when the result is
    // true.
    gcry_cipher_decrypt(h, out, n, in + 8, n);
    return gcry_cipher_checktag(h, in + 8 + n, 16) == 0;
  }
};

// Encrypt-then-MAC with the layout IV (16), ciphertext (n), tag (icv). No padding is added, so n
// must be a multiple of 16, which plainLen takes care of.
struct GcryCBC {
  gcry_cipher_hd_t enc = nullptr, dec = nullptr;
  gcry_md_hd_t mac = nullptr;
  int algo;
  size_t icv;
  explicit GcryCBC(const Suite& s) : algo(gcryMD(s.hash)), icv(s.icvLen) {
    gcry_cipher_open(&enc, gcryAES(s.keyLen), GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_open(&dec, gcryAES(s.keyLen), GCRY_CIPHER_MODE_CBC, 0);
    gcry_cipher_setkey(enc, kKey.data(), s.keyLen);
    gcry_cipher_setkey(dec, kKey.data(), s.keyLen);
    gcry_md_open(&mac, algo, GCRY_MD_FLAG_HMAC);
    gcry_md_setkey(mac, kIntegKey.data(), s.hash == Hash::SHA1 ? 20 : 32);
  }
  ~GcryCBC() {
    gcry_cipher_close(enc);
    gcry_cipher_close(dec);
    gcry_md_close(mac);
  }
  void seal(const uint8_t* in, size_t n, uint8_t* out) {
    gcry_create_nonce(out, 16);
    gcry_cipher_setiv(enc, out, 16);
    gcry_cipher_encrypt(enc, out + 16, n, in, n);
    // Clears the previous message but keeps the HMAC key, so no key setup is repeated per packet.
    gcry_md_reset(mac);
    gcry_md_write(mac, kAAD.data(), kAAD.size());
    // Covers the IV as well as the ciphertext, which lie next to each other in out.
    gcry_md_write(mac, out, 16 + n);
    // Reading finishes the hash; only the first icv octets are kept, such as 12 of the 20 that
    // SHA-1 gives.
    std::memcpy(out + 16 + n, gcry_md_read(mac, algo), icv);
  }
  bool open(const uint8_t* in, size_t n, uint8_t* out) {
    gcry_md_reset(mac);
    gcry_md_write(mac, kAAD.data(), kAAD.size());
    gcry_md_write(mac, in, 16 + n);
    const uint8_t* sum = gcry_md_read(mac, algo);
    uint8_t diff = 0;
    // Collects the differences of all octets instead of stopping at the first, so the time does
    // not depend on where a mismatch lies. Decryption starts only after a match.
    for (size_t i = 0; i < icv; ++i) diff |= static_cast<uint8_t>(sum[i] ^ in[16 + n + i]);
    if (diff) return false;
    gcry_cipher_setiv(dec, in, 16);
    gcry_cipher_decrypt(dec, out, n, in + 16, n);
    return true;
  }
};

template <typename Impl>
void plainSeal(benchmark::State& state, const Suite& s, size_t n) {
  Impl impl(s);
  const size_t pl = plainLen(s, n);
  const Bytes plain(pl, 0x42);
  // The 64 spare octets cover the largest overhead, 32 octets for a CBC suite with a 16-octet IV
  // and a 16-octet tag.
  Bytes out(pl + 64);
  for (auto _ : state) {
    impl.seal(plain.data(), pl, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  setCommon(state, n);
}

template <typename Impl>
void plainOpen(benchmark::State& state, const Suite& s, size_t n) {
  Impl impl(s);
  const size_t pl = plainLen(s, n);
  const Bytes plain(pl, 0x42);
  Bytes sealed(pl + 64), out(pl + 64);
  // Sealed by the same object that opens it, so keys and layout agree and the loop times opening
  // alone.
  impl.seal(plain.data(), pl, sealed.data());
  for (auto _ : state) {
    if (!impl.open(sealed.data(), pl, out.data())) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  setCommon(state, n);
}

// --- OpenSSL EVP --------------------------------------------------------------------------

const EVP_CIPHER* sslAEAD(const Suite& s) {
  if (s.kind == Kind::ChaCha) return EVP_chacha20_poly1305();
  return s.keyLen == 16 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
}

// Encryption and decryption each have a context, as EVP fixes the direction when a context is
// initialised. Packets have the same layout and nonce construction as in GcryAEAD.
struct SslAEAD {
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  uint8_t nonce[12] = {};
  uint64_t ctr = 0;
  explicit SslAEAD(const Suite& s) {
    // Sets cipher and key without a nonce; the calls per packet then supply only the nonce and
    // reuse the expanded key.
    EVP_EncryptInit_ex(e, sslAEAD(s), nullptr, kKey.data(), nullptr);
    EVP_DecryptInit_ex(d, sslAEAD(s), nullptr, kKey.data(), nullptr);
    std::memcpy(nonce, kKey.data() + s.keyLen, 4);
  }
  ~SslAEAD() {
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX_free(d);
  }
  void seal(const uint8_t* in, size_t n, uint8_t* out) {
    ++ctr;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(ctr >> (56 - 8 * i));
    std::memcpy(out, nonce + 4, 8);
    int len = 0;
    EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, nonce);
    // A null output pointer tells EVP that this input is additional data, to be authenticated but
    // not encrypted.
    EVP_EncryptUpdate(e, nullptr, &len, kAAD.data(), static_cast<int>(kAAD.size()));
    EVP_EncryptUpdate(e, out + 8, &len, in, static_cast<int>(n));
    // len holds n after the payload update, so this points just behind the ciphertext. These modes
    // have nothing left to write, but the tag can be read only after this call.
    EVP_EncryptFinal_ex(e, out + 8 + len, &len);
    EVP_CIPHER_CTX_ctrl(e, EVP_CTRL_AEAD_GET_TAG, 16, out + 8 + n);
  }
  bool open(const uint8_t* in, size_t n, uint8_t* out) {
    std::memcpy(nonce + 4, in, 8);
    int len = 0;
    EVP_DecryptInit_ex(d, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(d, nullptr, &len, kAAD.data(), static_cast<int>(kAAD.size()));
    EVP_DecryptUpdate(d, out, &len, in + 8, static_cast<int>(n));
    // The expected tag has to be in place before the final call, which does the comparison. The
    // cast is there because the control function takes a non-const pointer.
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(in + 8 + n));
    return EVP_DecryptFinal_ex(d, out + len, &len) > 0;
  }
};

// Produces the same packet layout as GcryCBC, with a random IV at the front and the shortened HMAC
// at the end.
struct SslCBC {
  EVP_CIPHER_CTX* e = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  // Must stay declared before mac, since members are initialised in this order and the MAC context
  // is made from it.
  EVP_MAC* macAlg = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac = EVP_MAC_CTX_new(macAlg);
  size_t icv;
  explicit SslCBC(const Suite& s) : icv(s.icvLen) {
    const EVP_CIPHER* c = s.keyLen == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_EncryptInit_ex(e, c, nullptr, kKey.data(), nullptr);
    EVP_DecryptInit_ex(d, c, nullptr, kKey.data(), nullptr);
    // With padding on, EVP would add a full block to input that already ends on a block boundary,
    // and decryption would hold back the last block. With it off and whole blocks only, the update
    // calls handle all n octets and no final call is needed.
    EVP_CIPHER_CTX_set_padding(e, 0);
    EVP_CIPHER_CTX_set_padding(d, 0);
    char digest[16];
    std::snprintf(digest, sizeof digest, "%s", s.hash == Hash::SHA1 ? "SHA1" : "SHA256");
    // The parameter points at digest rather than copying it, so the array has to live until
    // EVP_MAC_init below; a length of 0 means the string's own length is used.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac, kIntegKey.data(), s.hash == Hash::SHA1 ? 20 : 32, params);
  }
  ~SslCBC() {
    EVP_CIPHER_CTX_free(e);
    EVP_CIPHER_CTX_free(d);
    EVP_MAC_CTX_free(mac);
    EVP_MAC_free(macAlg);
  }
  // Writes the first icv octets of the HMAC over the additional data and body. The full value goes
  // to a local buffer first, because the space at out may hold just the shortened tag.
  void sum(const uint8_t* body, size_t len, uint8_t* out) {
    uint8_t full[64];
    size_t outl = 0;
    EVP_MAC_init(mac, nullptr, 0, nullptr);  // same key, new message
    EVP_MAC_update(mac, kAAD.data(), kAAD.size());
    EVP_MAC_update(mac, body, len);
    EVP_MAC_final(mac, full, &outl, sizeof full);
    std::memcpy(out, full, icv);
  }
  void seal(const uint8_t* in, size_t n, uint8_t* out) {
    RAND_bytes(out, 16);
    int len = 0;
    EVP_EncryptInit_ex(e, nullptr, nullptr, nullptr, out);
    EVP_EncryptUpdate(e, out + 16, &len, in, static_cast<int>(n));
    // The tag begins exactly where the authenticated range ends, so input and output do not
    // overlap.
    sum(out, 16 + n, out + 16 + n);
  }
  bool open(const uint8_t* in, size_t n, uint8_t* out) {
    uint8_t want[64];
    sum(in, 16 + n, want);
    uint8_t diff = 0;
    for (size_t i = 0; i < icv; ++i) diff |= static_cast<uint8_t>(want[i] ^ in[16 + n + i]);
    if (diff) return false;
    int len = 0;
    EVP_DecryptInit_ex(d, nullptr, nullptr, nullptr, in);
    EVP_DecryptUpdate(d, out, &len, in + 16, static_cast<int>(n));
    return true;
  }
};

// --- table --------------------------------------------------------------------------------

struct Key {
  std::string suite, op;
  size_t size;
  // Orders the table by suite, then operation, then size. Sizes compare as numbers, so 64 comes
  // before 512 and 1400; as text, 1400 would come first.
  bool operator<(const Key& o) const {
    return std::tie(suite, op, size) < std::tie(o.suite, o.op, o.size);
  }
};

// Keeps the fastest repetition (CPU time) of every benchmark: the machine is shared, and
// the minimum is the least disturbed measurement. Prints the comparison table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // Leaves out aggregates such as mean and median as well as failed runs, whose times would
      // distort the minimum.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      // name: op/suite/size/impl[/repeats...]
      std::vector<std::string> parts;
      size_t start = 0;
      for (size_t p; (p = name.find('/', start)) != std::string::npos; start = p + 1) parts.push_back(name.substr(start, p - start));
      parts.push_back(name.substr(start));
      if (parts.size() < 4) continue;
      // "seal/AES-128-GCM/1400/ours" becomes suite AES-128-GCM, operation seal and size 1400, with
      // "ours" as the column. Further parts are ignored, so repetitions land in the same slot.
      Key k{parts[1], parts[0], std::stoul(parts[2])};
      double ns = r.GetAdjustedCPUTime();
      double& slot = times_[k][parts[3]];
      // A new slot starts at 0, which here means no time yet.
      if (slot == 0 || ns < slot) slot = ns;
    }
  }

  void printTable() const {
    std::printf("\n%-30s %-5s %5s %10s %10s %10s %8s %8s\n", "crypter", "op", "size", "ours ns", "gcrypt ns",
                "openssl ns", "ours/gc", "ours/ssl");
    for (const auto& [k, m] : times_) {
      auto get = [&](const char* impl) {
        auto it = m.find(impl);
        // A combination that was filtered out reads as 0 instead of being added to the map.
        return it == m.end() ? 0.0 : it->second;
      };
      const double ours = get("ours"), gc = get("libgcrypt"), ssl = get("openssl");
      // Throughput is the inverse of time, so the ratio divides the library's time by ours: 450 ns
      // against 500 ns gives 0.9. The note is added only at 1400 octets and only when the ratio is
      // strictly lower.
      std::printf("%-30s %-5s %5zu %10.1f %10.1f %10.1f %8.3f %8.3f%s\n", k.suite.c_str(), k.op.c_str(), k.size, ours,
                  gc, ssl, ours > 0 ? gc / ours : 0, ours > 0 ? ssl / ours : 0,
                  k.size == 1400 && ours > 0 && gc / ours < 0.9 ? "  below 0.9" : "");
    }
  }

 private:
  std::map<Key, std::map<std::string, double>> times_;
};

// Registers 90 benchmarks: five suites, three sizes, two operations and three implementations. The
// last part of each name must match the strings that printTable looks up, or that column stays 0.
void registerAll() {
  for (const Suite& s : kSuites) {
    for (size_t n : kSizes) {
      const std::string tail = std::string(s.name) + "/" + std::to_string(n) + "/";
      const bool cbc = s.kind == Kind::CBC;
      benchmark::RegisterBenchmark(("seal/" + tail + "ours").c_str(), oursSeal, s, n);
      if (cbc) {
        benchmark::RegisterBenchmark(("seal/" + tail + "libgcrypt").c_str(), plainSeal<GcryCBC>, s, n);
        benchmark::RegisterBenchmark(("seal/" + tail + "openssl").c_str(), plainSeal<SslCBC>, s, n);
      } else {
        benchmark::RegisterBenchmark(("seal/" + tail + "libgcrypt").c_str(), plainSeal<GcryAEAD>, s, n);
        benchmark::RegisterBenchmark(("seal/" + tail + "openssl").c_str(), plainSeal<SslAEAD>, s, n);
      }
      benchmark::RegisterBenchmark(("open/" + tail + "ours").c_str(), oursOpen, s, n);
      if (cbc) {
        benchmark::RegisterBenchmark(("open/" + tail + "libgcrypt").c_str(), plainOpen<GcryCBC>, s, n);
        benchmark::RegisterBenchmark(("open/" + tail + "openssl").c_str(), plainOpen<SslCBC>, s, n);
      } else {
        benchmark::RegisterBenchmark(("open/" + tail + "libgcrypt").c_str(), plainOpen<GcryAEAD>, s, n);
        benchmark::RegisterBenchmark(("open/" + tail + "openssl").c_str(), plainOpen<SslAEAD>, s, n);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  makeOurs(kSuites[0]);  // initialises libgcrypt before the plain loops touch it
  registerAll();
  benchmark::Initialize(&argc, argv);
  // Initialize removes the options it knows; anything left over ends the program before a
  // measurement starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Has to wait until the run is over, because ReportRuns collects the results bit by bit.
  reporter.printTable();
  benchmark::Shutdown();
  return 0;
}
