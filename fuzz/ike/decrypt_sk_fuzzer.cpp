// decryptSK and the inner-chain readers on arbitrary octets.
//
// Input: one octet of setup (bits 0-1 pick the suite, bit 7 the sender's role, the whole
// octet is also used as a first inner type), then the message. The message is opened as
// received; the same octets are also run through the padding and chain readers, and
// sealed as an inner chain, which must open to exactly what went in.
#include <cstddef>
#include <cstdint>

#include "fuzz/ike/fuzz_sk.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune;
using namespace kestrune::ike;
using payload::PayloadType;

namespace {

bool inside(ByteView outer, ByteView inner) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setup = data[0];
  const Suite& s = fuzzing::suite(setup & 3);
  const SAKeys k = fuzzing::keysFor(s);
  const bool fromResponder = (setup & 0x80) != 0;
  const ByteView msg(data + 1, size - 1);

  if (auto in = decryptAndParseInners(msg, fromResponder, s, k)) {
    for (const payload::RawPayload& p : in->Payloads) FUZZ_CHECK(inside(in->Chain, p.Body));
  }
  if (auto m = payload::ParseMessage(msg)) {
    if (auto sk = m->Find(PayloadType::SK)) (void)decryptSK(msg, sk->Body, fromResponder, s, k);
  }

  if (auto stripped = stripRFC7296Pad(msg)) {
    FUZZ_CHECK(msg.empty() ? stripped->empty() : stripped->size() == msg.size() - 1 - msg.back());
    FUZZ_CHECK(stripped->data() == msg.data());
  }

  const auto first = static_cast<PayloadType>(setup);
  auto chain = parseInnerPayloads(first, msg);
  if (chain) {
    const uint8_t* at = msg.data();
    for (const payload::RawPayload& p : *chain) {
      FUZZ_CHECK(inside(msg, p.Body) && p.Body.data() >= at + 4);
      at = p.Body.data() + p.Body.size();
    }
  }

  // Seal the input as an inner chain with the sender's keys and open it again.
  if (msg.size() <= 2048) {
    auto sealed = buildEncryptedMessage(1, 2, payload::ExchangeType::IKE_AUTH, 0x08, 1, fromResponder, s, k, first, msg);
    FUZZ_CHECK(sealed.has_value());
    auto opened = decryptSK(*sealed, ByteView(*sealed).subspan(32), fromResponder, s, k);
    FUZZ_CHECK(opened.has_value());
    FUZZ_CHECK(opened->First == first);
    FUZZ_CHECK(opened->Chain == Bytes(msg.begin(), msg.end()));
    auto parsed = decryptAndParseInners(*sealed, fromResponder, s, k);
    FUZZ_CHECK(parsed.has_value() == chain.has_value());
  }
  return 0;
}
