// EAP packets from the other side of IKE_AUTH: the packet codec, the peer's reading of a
// challenge, and both conversations fed the input as a run of packets (each ends where its
// Length says): the gateway's authenticator takes them as the peer's answers, the client's
// peer as the gateway's requests. A packet that parses must marshal back to its first
// Length octets (Success and Failure to their four), a challenge must be answerable, every
// reply must parse, and neither side may finish without the MSK or keep one after a refusal.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/internal/ikev2/eap/eap.h"
#include "engine/internal/ikev2/eap/server.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::eap;

namespace {

constexpr size_t kMaxRounds = 16;

// The input cut into packets by their Length fields; a piece too short for a header, or
// claiming more than is left, takes the rest.
std::vector<ByteView> packets(ByteView in) {
  std::vector<ByteView> out;
  while (!in.empty() && out.size() < kMaxRounds) {
    size_t n = in.size();
    if (in.size() >= 4) {
      size_t length = static_cast<size_t>(in[2]) << 8 | in[3];
      if (length >= 4 && length <= in.size()) n = length;
    }
    out.push_back(in.first(n));
    in = in.subspan(n);
  }
  return out;
}

// The packets as the peer's answers, each under the identifier the authenticator expects.
void authenticate(const std::vector<ByteView>& answers) {
  Authenticator a([](std::string_view) { return std::optional<Bytes>(Bytes(16, 0x5a)); }, "gw");
  auto start = Parse(a.Start());
  FUZZ_CHECK(start.has_value() && start->Type == kTypeIdentity);
  uint8_t ident = start->Identifier;
  for (ByteView in : answers) {
    Bytes answer(in.begin(), in.end());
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

// The packets as the gateway's requests to our peer.
void converse(const std::vector<ByteView>& requests) {
  Peer peer("user", "password");
  for (ByteView in : requests) {
    Peer::Stage before = peer.stage();
    auto step = peer.OnRequest(in);
    if (!step) return;
    FUZZ_CHECK(peer.stage() >= before);
    if (step->Done) {
      FUZZ_CHECK(before == Peer::Stage::acknowledged);
      FUZZ_CHECK(peer.MSK().size() == kMSKLen);
      return;
    }
    auto reply = Parse(step->Reply.Marshal());
    FUZZ_CHECK(reply.has_value() && reply->Code == kResponse);
    FUZZ_CHECK(peer.stage() == Peer::Stage::opening || peer.MSK().size() == kMSKLen);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  std::vector<ByteView> run = packets(in);
  authenticate(run);
  converse(run);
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
