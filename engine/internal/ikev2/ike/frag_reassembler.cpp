#include <algorithm>

#include "engine/internal/ikev2/ike/sk.h"

namespace kestrune::ike {

fragReassembler::fragReassembler() : fragReassembler(std::chrono::steady_clock::now) {}

fragReassembler::fragReassembler(NowFunc nowFunc) : now(std::move(nowFunc)) {}

void fragReassembler::clear() {
  msgID = 0;
  total = 0;
  parts.clear();
  got = 0;
  bytes = 0;
  first = 0;
  started = {};
}

base::Result<fragReassembler::Added> fragReassembler::add(uint32_t id, uint16_t fragNum, uint16_t fragTotal,
                                                          uint8_t next, ByteView share) {
  // Range checks first: a bad fragment must not disturb the partial message.
  if (fragTotal < 1 || fragTotal > kMaxFragments) {
    return base::Fail(base::Errorf("ike: bad SKF total-fragments {}", fragTotal));
  }
  if (fragNum < 1 || fragNum > fragTotal) {
    return base::Fail(base::Errorf("ike: bad SKF fragment number {} of {}", fragNum, fragTotal));
  }

  const auto t = now();
  if (total == 0 || id != msgID || fragTotal != total || t - started > kReassemblyTimeout) {
    clear();
    msgID = id;
    total = fragTotal;
    parts.resize(fragTotal);
    started = t;
  }

  std::optional<Bytes>& slot = parts[fragNum - 1];
  if (slot) return Added{};  // a retransmitted fragment

  if (bytes + share.size() > kMaxReassembled) {
    clear();
    return base::Fail(base::Errorf("ike: fragmented message exceeds {} bytes", kMaxReassembled));
  }
  slot.emplace(share.begin(), share.end());
  got++;
  bytes += share.size();
  if (fragNum == 1) first = next;
  if (got < total) return Added{};

  Added done;
  done.Chain.reserve(bytes);
  for (const std::optional<Bytes>& p : parts) done.Chain.insert(done.Chain.end(), p->begin(), p->end());
  done.First = static_cast<payload::PayloadType>(first);
  done.Complete = true;
  clear();
  return done;
}

}  // namespace kestrune::ike
