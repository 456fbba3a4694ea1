// EAP packets as a gateway sends them inside IKE_AUTH: the packet codec and the
// MS-CHAPv2 challenge reader. A packet that parses must marshal back to its first Length
// octets (Success and Failure to their four), and a challenge must be answerable.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "engine/internal/ikev2/eap/eap.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::eap;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto p = Parse(in);
  if (!p) return 0;
  size_t length = static_cast<size_t>(data[2]) << 8 | data[3];
  Bytes m = p->Marshal();
  if (p->Code == kSuccess || p->Code == kFailure) {
    FUZZ_CHECK(m.size() == 4);
  } else {
    FUZZ_CHECK(m.size() == length);
    FUZZ_CHECK(std::equal(m.begin(), m.end(), data));
  }
  auto ch = ParseChallenge(p->Data);
  if (!ch) return 0;
  FUZZ_CHECK(ch->Name.size() + 21 == p->Data.size());
  auto a = BuildResponse(*ch, "user", "password");
  FUZZ_CHECK(a.has_value());
  FUZZ_CHECK(a->Data.size() == 58 && a->Data[1] == ch->ID);
  FUZZ_CHECK(a->MSK.size() == kMSKLen);
  return 0;
}
