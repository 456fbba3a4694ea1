// Writes the seed corpora of the SK/SKF fuzz targets: messages sealed with the targets'
// fixed keys (so the fuzzer starts past the integrity check) and fragment sequences for
// the reassembler. Usage: ike_seed_writer <out>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/ike/fuzz_sk.h"

using namespace kestrune;
using namespace kestrune::ike;
using payload::PayloadType;
namespace fs = std::filesystem;

namespace {

// Each seed is built with the shared suites and keys, then stored under a directory named after
// the target that reads it. SK and SKF seeds carry a leading setup octet; reassembler seeds are
// bare runs of 8-octet records. A failed seal ends the program at once with 1, while a failed
// write only clears ok, so the remaining seeds are still tried before main returns 1.
bool ok = true;

// An error from create_directories is not looked at here: without the directory the stream fails
// to open, and that clears ok.
void write(const fs::path& dir, const std::string& name, const Bytes& b) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) ok = false;
}

// IDi, CERT (certLen octets), AUTH, Notify: an IKE_AUTH-like inner chain.
payload::Builder authChain(size_t certLen) {
  payload::Builder b;
  b.Add(PayloadType::IDi, false, payload::MarshalID(payload::IDType::ID_FQDN, fuzzing::fill(14, 'a')));
  if (certLen) {
    b.Add(PayloadType::CERT, false,
          payload::MarshalCert(payload::CertEncoding::X509_CERT_SIGNATURE, fuzzing::fill(certLen, 0x30)));
  }
  b.Add(PayloadType::AUTH, false, payload::MarshalAuth(payload::AuthMethod::SHARED_KEY_MIC, fuzzing::fill(32, 7)));
  b.Add(PayloadType::Notify, false,
        payload::MarshalNotify(payload::ProtocolID{0}, payload::NotifyType::MOBIKE_SUPPORTED, {}, {}));
  return b;
}

Bytes withSetup(uint8_t setup, const Bytes& msg) {
  Bytes out{setup};
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// One reassembler record (see frag_reassembly_fuzzer.cpp).
void record(Bytes& out, uint8_t id, uint8_t num, uint8_t total, uint8_t next, uint16_t len, uint8_t secs,
            uint8_t fill) {
  // The length goes high octet first, as the target reads it: 1219 becomes 4, 195.
  out.insert(out.end(), {id, num, total, next, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), secs, fill});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];

  for (uint8_t i = 0; i < fuzzing::kSuites; i++) {
    const Suite& s = fuzzing::suite(i);
    const SAKeys k = fuzzing::keysFor(s);
    for (bool responder : {false, true}) {
      // Must match how the targets decode it: suite 2 from the responder gives 0x82, which they
      // read as setup & 3 = 2 with bit 7 set, and so pick the same suite and role.
      const uint8_t setup = static_cast<uint8_t>(i | (responder ? 0x80 : 0));
      const uint8_t flags = responder ? payload::kFlagResponse : payload::kFlagInitiator;
      const std::string tag = std::to_string(i) + (responder ? "-r" : "-i");

      const payload::Builder small = authChain(0);
      auto sk = buildEncryptedMessage(0x1122334455667788, 0x99aabbccddeeff00, payload::ExchangeType::IKE_AUTH, flags,
                                      1, responder, s, k, small.FirstType(), small.Bytes());
      auto empty = buildEncryptedMessage(0x1122334455667788, 0x99aabbccddeeff00,
                                         payload::ExchangeType::INFORMATIONAL, flags, 2, responder, s, k,
                                         PayloadType::None, {});
      if (!sk || !empty) return 1;
      write(out / "ike_decrypt_sk_fuzzer", "auth-" + tag, withSetup(setup, *sk));
      write(out / "ike_decrypt_sk_fuzzer", "empty-" + tag, withSetup(setup, *empty));

      const payload::Builder big = authChain(2600);
      auto frags = sealMaybeFragment(0x1122334455667788, 0x99aabbccddeeff00, payload::ExchangeType::IKE_AUTH, flags, 1,
                                     responder, s, k, big.FirstType(), big.Bytes(), true);
      if (!frags) return 1;
      // The SKF target opens one message per input, so each fragment becomes its own seed,
      // numbered from 1.
      for (size_t f = 0; f < frags->size(); f++) {
        write(out / "ike_decrypt_skf_fuzzer", "frag" + std::to_string(f + 1) + "-" + tag,
              withSetup(setup, (*frags)[f]));
      }
    }
  }

  const fs::path reasm = out / "ike_frag_reassembly_fuzzer";
  Bytes seq;
  record(seq, 1, 3, 3, 0, 28, 0, 3);  // out of order, with a duplicate
  record(seq, 1, 2, 3, 0, 1219, 1, 2);
  record(seq, 1, 2, 3, 0, 1219, 0, 2);
  // Fragment 1 completes the set; the duplicate before it added nothing, so the chain is 1219 +
  // 1219 + 28 = 2466 octets.
  record(seq, 1, 1, 3, 35, 1219, 1, 1);
  write(reasm, "out-of-order", seq);
  seq.clear();
  record(seq, 1, 1, 2, 35, 100, 0, 1);  // the second fragment comes too late
  // 31 seconds is past the 30-second limit, so this fragment starts a new set instead of
  // completing the old one.
  record(seq, 1, 2, 2, 0, 100, 31, 2);
  record(seq, 2, 1, 2, 35, 100, 0, 3);  // another message ID
  record(seq, 2, 2, 2, 0, 100, 0, 4);
  write(reasm, "late-and-new-id", seq);
  seq.clear();
  // Sixteen shares of 4096 fill the 65536 limit exactly; the seventeenth exceeds it and the set is
  // dropped.
  for (uint8_t i = 1; i <= 17; i++) record(seq, 0, i, 64, i == 1 ? 35 : 0, 4096, 0, i);  // over 65536
  write(reasm, "oversize", seq);
  return ok ? 0 : 1;
}
