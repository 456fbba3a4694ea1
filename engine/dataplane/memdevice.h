// An in-memory packet device for tests: packets written by the pump are collected, and
// packets injected by the test are returned by Read, which blocks until one arrives or the
// device is closed.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "engine/dataplane/pump.h"

namespace kestrune::dataplane {

class MemDevice final : public PacketDevice {
 public:
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (in_.empty()) return base::Fail(base::Error::New("memdevice: closed"));
    Bytes p = std::move(in_.front());
    in_.pop_front();
    cv_.notify_all();
    size_t n = std::min(p.size(), buf.size());
    std::copy(p.begin(), p.begin() + static_cast<ptrdiff_t>(n), buf.begin());
    return n;
  }
  // The first packet as Read; then those already injected, up to the buffers' count.
  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) override {
    size_t max = std::min(bufs.size(), sizes.size());
    if (max == 0) return size_t(0);
    auto first = Read(bufs[0]);
    if (!first) return first;
    sizes[0] = *first;
    size_t got = 1;
    std::lock_guard lk(mu_);
    for (; got < max && !in_.empty(); got++) {
      Bytes p = std::move(in_.front());
      in_.pop_front();
      size_t n = std::min(p.size(), bufs[got].size());
      std::copy(p.begin(), p.begin() + static_cast<ptrdiff_t>(n), bufs[got].begin());
      sizes[got] = n;
    }
    batches_.push_back(got);
    cv_.notify_all();
    return got;
  }
  // The packet count of every ReadBatch so far.
  std::vector<size_t> Batches() {
    std::lock_guard lk(mu_);
    return batches_;
  }
  base::Result<size_t> Write(ByteView pkt) override {
    std::lock_guard lk(mu_);
    if (failWrites_) return base::Fail(base::Error::New("memdevice: write refused"));
    out_.emplace_back(pkt.begin(), pkt.end());
    cv_.notify_all();
    return pkt.size();
  }
  // A packet for Read to return.
  void Inject(Bytes p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void FailWrites(bool f) {
    std::lock_guard lk(mu_);
    failWrites_ = f;
  }
  // Waits until n packets have been written, then returns them all.
  std::vector<Bytes> Written(size_t n = 0, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, limit, [&] { return out_.size() >= n; });
    return std::vector<Bytes>(out_.begin(), out_.end());
  }
  // Waits until every injected packet has been read.
  bool Drained(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return in_.empty(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> in_;
  std::deque<Bytes> out_;
  std::vector<size_t> batches_;
  bool closed_ = false;
  bool failWrites_ = false;
};

// A minimal IPv4 (or IPv6) packet with the given addresses and total length.
inline Bytes testPacket(const char* src, const char* dst, size_t len = 60, bool df = false) {
  auto s = *base::IPAddr::Parse(src);
  auto d = *base::IPAddr::Parse(dst);
  Bytes p(len, 0x5a);
  if (s.Is4()) {
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<uint8_t>(len >> 8);
    p[3] = static_cast<uint8_t>(len);
    p[6] = df ? 0x40 : 0;
    p[8] = 64;
    p[9] = 17;
    std::copy(s.data(), s.data() + 4, p.begin() + 12);
    std::copy(d.data(), d.data() + 4, p.begin() + 16);
  } else {
    p[0] = 0x60;
    p[1] = p[2] = p[3] = 0;
    p[4] = static_cast<uint8_t>((len - 40) >> 8);
    p[5] = static_cast<uint8_t>(len - 40);
    p[6] = 17;
    p[7] = 64;
    std::copy(s.data(), s.data() + 16, p.begin() + 8);
    std::copy(d.data(), d.data() + 16, p.begin() + 24);
  }
  return p;
}

}  // namespace kestrune::dataplane
