// decryptSKF on arbitrary octets, and sealSKF/decryptSKF round trips of them.
//
// Input: one octet of setup (bits 0-1 pick the suite, bit 7 the sender's role), then the
// message. The message is opened as received; the same octets are also sealed as one
// fragment's share, which must open to the same share, number, total and next payload.
#include <cstddef>
#include <cstdint>

#include "fuzz/ike/fuzz_sk.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune;
using namespace kestrune::ike;
using payload::PayloadType;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  const Suite& s = fuzzing::suite(setup & 3);
  const SAKeys k = fuzzing::keysFor(s);
  const bool fromResponder = (setup & 0x80) != 0;
  const ByteView msg(data + 1, size - 1);

  if (auto m = payload::ParseMessage(msg)) {
    if (auto skf = m->Find(PayloadType::SKF)) {
      if (auto f = decryptSKF(msg, skf->Body, fromResponder, s, k)) {
        FUZZ_CHECK(f->Number == (skf->Body[0] << 8 | skf->Body[1]));
        FUZZ_CHECK(f->Total == (skf->Body[2] << 8 | skf->Body[3]));
        FUZZ_CHECK(f->Share.size() < skf->Body.size());
        fragReassembler r;
        (void)r.add(m->Header.MessageID, f->Number, f->Total, f->NextPayload, f->Share);
      }
    }
  }
  // Any slice of the input, opened as an SKF body, must fail cleanly or open.
  if (msg.size() >= 8) (void)decryptSKF(msg, msg.subspan(msg[0] % msg.size()), fromResponder, s, k);

  if (msg.size() <= 1500) {
    const uint16_t num = msg.size() >= 2 ? static_cast<uint16_t>(msg[0] << 8 | msg[1]) : 1;
    const uint16_t total = msg.size() >= 4 ? static_cast<uint16_t>(msg[2] << 8 | msg[3]) : 1;
    const auto next = static_cast<PayloadType>(msg.empty() ? 0 : msg.back());
    auto sealed = sealSKF(1, 2, payload::ExchangeType::IKE_AUTH, 0x20, 3, fromResponder, s, k, next, num, total, msg);
    FUZZ_CHECK(sealed.has_value());
    auto m = payload::ParseMessage(*sealed);
    FUZZ_CHECK(m.has_value());
    auto skf = m->Find(PayloadType::SKF);
    FUZZ_CHECK(skf.has_value());
    auto f = decryptSKF(*sealed, skf->Body, fromResponder, s, k);
    FUZZ_CHECK(f.has_value());
    FUZZ_CHECK(f->Number == num && f->Total == total && f->NextPayload == static_cast<uint8_t>(next));
    FUZZ_CHECK(f->Share == Bytes(msg.begin(), msg.end()));
  }
  return 0;
}
