#include "engine/dataplane/tun.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestrune::dataplane {

const base::Error ErrTUNClosed = base::Error::New("dataplane: TUN is closed");

namespace {
constexpr auto kReadRetry = std::chrono::milliseconds(20);
}  // namespace

TUN::TUN(std::unique_ptr<tunDevice> device, std::string adapterName)
    : dev(std::move(device)), name(std::move(adapterName)) {}

TUN::~TUN() { Close(); }

base::Result<size_t> TUN::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (closed.load()) return base::Fail(ErrTUNClosed);
    base::Result<size_t> n = dev->read(buf);
    if (n) return n;
    if (closed.load()) return base::Fail(ErrTUNClosed);
    // A transient driver error (for example a packet too large for buf) must not end
    // the pump's reader; only Close does.
    std::this_thread::sleep_for(kReadRetry);
  }
}

base::Result<size_t> TUN::ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  size_t n = std::min(bufs.size(), sizes.size());
  if (n == 0) return size_t(0);
  auto first = Read(bufs[0]);
  if (!first) return first;
  sizes[0] = *first;
  size_t got = 1;
  while (got < n && !closed.load(std::memory_order_relaxed)) {
    auto more = dev->readWaiting(bufs[got]);
    // A failure here is left for the next blocking Read to meet and retry.
    if (!more || *more == 0) break;
    sizes[got++] = *more;
  }
  return got;
}

base::Result<size_t> TUN::Write(std::span<const uint8_t> pkt) {
  if (closed.load()) return base::Fail(ErrTUNClosed);
  base::Result<size_t> n = dev->write(pkt);
  if (!n && closed.load()) return base::Fail(ErrTUNClosed);
  return n;
}

base::Result<size_t> TUN::WriteOffload(const virtioNetHdr& h, std::span<const uint8_t> pkt) {
  if (closed.load()) return base::Fail(ErrTUNClosed);
  base::Result<size_t> n = dev->writeOffload(h, pkt);
  if (!n && closed.load()) return base::Fail(ErrTUNClosed);
  return n;
}

base::Error TUN::Close() {
  bool expected = false;
  if (!closed.compare_exchange_strong(expected, true)) return {};
  return dev->close();
}

}  // namespace kestrune::dataplane
