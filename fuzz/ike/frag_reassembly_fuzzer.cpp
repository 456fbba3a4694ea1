// fragReassembler fed an arbitrary sequence of fragments, checked against a plain model
// of the same rules.
//
// Input: records of 8 octets: message ID (low 2 bits), fragment number, total fragments,
// next payload, share length (16 bits, at most 4096), seconds to advance the clock, fill
// octet of the share.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "fuzz/ike/fuzz_sk.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune;
using namespace kestrune::ike;
using Clock = std::chrono::steady_clock;

namespace {

// The reassembly rules, written as plainly as possible.
struct Outcome {
  bool ok = false;
  bool complete = false;
  Bytes chain;
  uint8_t first = 0;
};

struct Model {
  bool active = false;
  uint32_t id = 0;
  uint16_t total = 0;
  std::map<uint16_t, Bytes> parts;
  size_t bytes = 0;
  uint8_t first = 0;
  Clock::time_point started;

  Outcome add(Clock::time_point now, uint32_t mid, uint16_t num, uint16_t tot, uint8_t next, const Bytes& share) {
    if (tot < 1 || tot > 64 || num < 1 || num > tot) return {};
    if (!active || mid != id || tot != total || now - started > std::chrono::seconds(30)) {
      *this = Model{};
      active = true;
      id = mid;
      total = tot;
      started = now;
    }
    if (parts.count(num)) return {true};
    if (bytes + share.size() > 65536) {
      *this = Model{};
      return {};
    }
    parts[num] = share;
    bytes += share.size();
    if (num == 1) first = next;
    if (parts.size() < total) return {true};
    Outcome done{true, true, {}, first};
    for (auto& [n, part] : parts) done.chain.insert(done.chain.end(), part.begin(), part.end());
    *this = Model{};
    return done;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Clock::time_point now{};
  fragReassembler r([&now] { return now; });
  Model model;
  for (size_t off = 0; off + 8 <= size; off += 8) {
    const uint8_t* p = data + off;
    const uint32_t id = p[0] & 3;
    const uint16_t num = p[1];
    const uint16_t total = p[2];
    const uint8_t next = p[3];
    const size_t len = static_cast<size_t>(p[4] << 8 | p[5]) % 4097;
    now += std::chrono::seconds(p[6]);
    const Bytes share = fuzzing::fill(len, p[7]);

    const Outcome want = model.add(now, id, num, total, next, share);
    auto got = r.add(id, num, total, next, share);
    FUZZ_CHECK(got.has_value() == want.ok);
    FUZZ_CHECK(r.heldOctets() <= kMaxReassembled);
    FUZZ_CHECK(r.heldOctets() == model.bytes);
    FUZZ_CHECK(r.pending() == model.active);
    if (!got) continue;
    FUZZ_CHECK(got->Complete == want.complete);
    if (got->Complete) {
      FUZZ_CHECK(got->Chain == want.chain);
      FUZZ_CHECK(static_cast<uint8_t>(got->First) == want.first);
    }
  }
  return 0;
}
