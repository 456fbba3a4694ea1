// ParseCP on arbitrary octets; what parses must survive a re-encode unchanged.
#include <cstddef>
#include <cstdint>

#include "engine/internal/ikev2/payload/payload.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::payload;

// Parses the octets, encodes the result and parses that again, so a field lost between reader and
// writer shows as a mismatch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = ParseCP(ByteView(data, size));
  if (!got) return 0;
  for (const CFGAttr& a : got->Attrs) FUZZ_CHECK((static_cast<uint16_t>(a.Type) & 0x8000) == 0);
  auto again = ParseCP(MarshalCP(got->Type, got->Attrs));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Type == got->Type && again->Attrs == got->Attrs);
  // If several attributes share a type, the lookup must return the first one's value.
  if (!got->Attrs.empty()) FUZZ_CHECK(got->AttrValue(got->Attrs[0].Type) == got->Attrs[0].Value);
  return 0;
}
