// ParseNotify on arbitrary octets: what parses must survive a re-encode unchanged, and the
// notify queries must agree with the reader.
#include <cstddef>
#include <cstdint>

#include "engine/internal/ikev2/payload/payload.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::payload;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto got = ParseNotify(in);
  const RawPayload raw[] = {{PayloadType::Notify, false, in}};
  if (!got) {
    FUZZ_CHECK(FindErrorNotify(raw) == NotifyType{0});
    return 0;
  }
  Bytes wire = MarshalNotify(got->Protocol, got->Type, got->SPI, got->Data);
  FUZZ_CHECK(wire == Bytes(in.begin(), in.end()));  // the notify layout has no slack
  auto found = FindNotify(raw, got->Type);
  FUZZ_CHECK(found.has_value() && found->Data == got->Data && found->SPI == got->SPI);
  FUZZ_CHECK(FindErrorNotify(raw) == (IsError(got->Type) ? got->Type : NotifyType{0}));
  return 0;
}
