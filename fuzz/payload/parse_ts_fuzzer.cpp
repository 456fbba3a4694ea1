// ParseTS on arbitrary octets. Selectors whose addresses match their type must survive a
// re-encode unchanged; the others only have to encode without harm.
#include <cstddef>
#include <cstdint>

#include "engine/internal/ikev2/payload/payload.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::payload;

namespace {
bool consistent(const TrafficSelector& s) {
  if (s.Type == TSType::TS_IPV4_ADDR_RANGE) return s.StartAddr.Is4() && s.EndAddr.Is4();
  if (s.Type == TSType::TS_IPV6_ADDR_RANGE) return s.StartAddr.Is6() && s.EndAddr.Is6();
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto got = ParseTS(ByteView(data, size));
  if (!got) return 0;
  FUZZ_CHECK(got->Selectors.size() == data[0]);
  std::vector<TrafficSelector> clean;
  for (const TrafficSelector& s : got->Selectors) {
    if (consistent(s)) clean.push_back(s);
  }
  (void)MarshalTS(got->Selectors);
  auto again = ParseTS(MarshalTS(clean));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->Selectors == clean);
  return 0;
}
