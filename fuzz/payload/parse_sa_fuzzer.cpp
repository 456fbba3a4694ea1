// ParseSA on arbitrary octets. What parses must re-encode to a body that parses to the
// same proposals (the encoder writes the canonical form the reader accepts).
#include <cstddef>
#include <cstdint>

#include "engine/internal/ikev2/payload/payload.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::payload;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = ParseSA(ByteView(data, size));
  if (!got) {
    FUZZ_CHECK(!got.error().message().empty());
    return 0;
  }
  auto again = ParseSA(MarshalSA(*got));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *got);
  return 0;
}
