// Pieces the session tests share: a wait for a condition, and an in-memory adapter.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <thread>

#include "engine/dataplane/memdevice.h"
#include "engine/dataplane/tun.h"

namespace kestrune::ikev2::sessiontest {

inline constexpr std::chrono::seconds kWait{20};

// Polls pred until it holds or limit passes.
template <typename Pred>
bool eventually(Pred pred, std::chrono::nanoseconds limit = kWait) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The session's adapter: an in-memory device the test injects into and reads from.
class memTun final : public dataplane::tunDevice {
 public:
  explicit memTun(std::shared_ptr<dataplane::MemDevice> d) : dev(std::move(d)) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override { return dev->Read(buf); }
  base::Result<size_t> write(std::span<const uint8_t> pkt) override { return dev->Write(pkt); }
  base::Error close() override {
    dev->Close();
    return {};
  }

 private:
  std::shared_ptr<dataplane::MemDevice> dev;
};

}  // namespace kestrune::ikev2::sessiontest
