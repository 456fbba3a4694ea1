// EAP packets from the other side of IKE_AUTH: the packet codec, the peer's reading of a
// challenge and the gateway's authenticator fed the input as the peer's answers. A packet
// that parses must marshal back to its first Length octets (Success and Failure to their
// four), a challenge must be answerable, and the authenticator's replies must parse.
#include <cstddef>
#include <algorithm>
#include <cstdint>

#include "engine/internal/ikev2/eap/eap.h"
#include "engine/internal/ikev2/eap/server.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::eap;

namespace {

// The input as the peer's first two answers, each under the identifier the authenticator
// expects.
void authenticate(const uint8_t* data, size_t size) {
  Authenticator a([](std::string_view) { return std::optional<Bytes>(Bytes(16, 0x5a)); }, "gw");
  auto start = Parse(a.Start());
  FUZZ_CHECK(start.has_value());
  uint8_t ident = start->Identifier;
  for (int round = 0; round < 2; round++) {
    Bytes answer(data, data + size);
    if (answer.size() > 1) answer[1] = ident;
    auto step = a.OnPacket(answer);
    if (step.Reply.empty()) return;
    auto reply = Parse(step.Reply);
    FUZZ_CHECK(reply.has_value());
    ident = reply->Identifier;
    FUZZ_CHECK(!step.Err || step.Done);
    if (step.Done) {
      FUZZ_CHECK(a.MSK().empty() == static_cast<bool>(step.Err));
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  authenticate(data, size);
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
