// ParseMessage on arbitrary octets. A message that parses must survive a rebuild through
// the Builder unchanged, its bodies must lie inside the input, and every body reader is
// run on the payloads of its type.
#include <cstddef>
#include <cstdint>

#include "engine/internal/ikev2/payload/payload.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::payload;

// Parses the input, feeds each payload to a Builder and, where its type has one, to a body reader,
// then parses the rebuilt message and compares the two payload by payload. The readers' results
// are dropped: a body may be malformed inside a well-formed message, so they only have to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto m = ParseMessage(in);
  if (!m) return 0;
  // Input shorter or longer than its Length field must not parse.
  FUZZ_CHECK(m->Header.Length == size);
  FUZZ_CHECK(m->Header.Marshal().size() == kHeaderLen);

  Builder b = NewBuilder();
  for (const RawPayload& p : m->Payloads) {
    FUZZ_CHECK(p.Body.data() >= data + kHeaderLen && p.Body.data() + p.Body.size() <= data + size);
    b.Add(p.Type, p.Critical, p.Body);
    switch (p.Type) {
      case PayloadType::SA: (void)ParseSA(p.Body); break;
      case PayloadType::KE: (void)ParseKE(p.Body); break;
      case PayloadType::IDi:
      case PayloadType::IDr: (void)ParseID(p.Body); break;
      case PayloadType::CERT: (void)ParseCert(p.Body); break;
      case PayloadType::AUTH: (void)ParseAuth(p.Body); break;
      case PayloadType::Nonce: (void)ParseNonce(p.Body); break;
      case PayloadType::Notify: (void)ParseNotify(p.Body); break;
      case PayloadType::Delete: (void)ParseDelete(p.Body); break;
      case PayloadType::TSi:
      case PayloadType::TSr: (void)ParseTS(p.Body); break;
      case PayloadType::CP: (void)ParseCP(p.Body); break;
      default: break;
    }
  }
  (void)FindNotify(m->Payloads, NotifyType::COOKIE);
  (void)FindErrorNotify(m->Payloads);

  // Only the two fields that depend on the payloads are recomputed; Length counts the header plus
  // the chain.
  Header h = m->Header;
  h.NextPayload = b.FirstType();
  h.Length = static_cast<uint32_t>(kHeaderLen + b.Bytes().size());
  Bytes again = h.Marshal();
  again.insert(again.end(), b.Bytes().begin(), b.Bytes().end());
  // The parsed bodies are views, so again has to outlive the comparison below.
  auto m2 = ParseMessage(again);
  FUZZ_CHECK(m2.has_value());
  FUZZ_CHECK(m2->Payloads.size() == m->Payloads.size());
  for (size_t i = 0; i < m->Payloads.size(); i++) {
    const RawPayload& x = m->Payloads[i];
    const RawPayload& y = m2->Payloads[i];
    FUZZ_CHECK(x.Type == y.Type && x.Critical == y.Critical);
    // The views point into different buffers, so the octets are compared, not the pointers.
    FUZZ_CHECK(Bytes(x.Body.begin(), x.Body.end()) == Bytes(y.Body.begin(), y.Body.end()));
  }
  return 0;
}
