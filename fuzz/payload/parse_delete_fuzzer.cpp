// ParseDelete on arbitrary octets; what parses must survive a re-encode unchanged.
#include <cstddef>
#include <cstdint>

#include "engine/internal/ikev2/payload/payload.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::payload;

// Parses the octets, then encodes the result, parses it again and compares the fields. Rejected
// input ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = ParseDelete(ByteView(data, size));
  if (!got) return 0;
  // MarshalDelete takes one size for the whole list, so each SPI must have it.
  for (const Bytes& spi : got->SPIs) FUZZ_CHECK(spi.size() == got->SPISize);
  auto again = ParseDelete(MarshalDelete(got->Protocol, got->SPISize, got->SPIs));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Protocol == got->Protocol && again->SPISize == got->SPISize && again->SPIs == got->SPIs);
  return 0;
}
