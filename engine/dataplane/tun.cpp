#include "engine/dataplane/tun.h"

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

base::Result<size_t> TUN::Write(std::span<const uint8_t> pkt) {
  if (closed.load()) return base::Fail(ErrTUNClosed);
  base::Result<size_t> n = dev->write(pkt);
  if (!n && closed.load()) return base::Fail(ErrTUNClosed);
  return n;
}

base::Error TUN::Close() {
  bool expected = false;
  if (!closed.compare_exchange_strong(expected, true)) return {};
  return dev->close();
}

}  // namespace kestrune::dataplane
