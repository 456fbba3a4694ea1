/*
 * Exercises the TUN wrapper against in-memory devices, so no real adapter is needed. Each test
 * gives TUN ownership of a fake tunDevice and keeps a raw pointer to it, through which it plants
 * packets and failures and reads back what reached the device. One fake blocks in read until a
 * packet or a close arrives, for the closing, retry and wake-up tests. The other hands out a queue
 * without blocking, for the batch test. The raw pointers stay usable only while the TUN lives,
 * including after Close.
 */
#include "engine/dataplane/tun.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kestrune::dataplane {
namespace {

// A device whose read blocks until a packet is queued or it is closed, and that counts
// its closes.
class fakeDevice final : public tunDevice {
 public:
  // The count goes up before a planned failure or the wait, so failed and blocked reads are
  // counted too. A planned failure returns before the packet is touched, which leaves it for the
  // next read.
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu);
    reads++;
    if (failReads > 0) {
      failReads--;
      return base::Fail(base::Error::New("transient"));
    }
    cv.wait(lk, [&] { return shut || !packet.empty(); });
    // A close wins over a queued packet. The error is not ErrTUNClosed, so a test that expects
    // ErrTUNClosed shows that TUN supplies it.
    if (shut) return base::Fail(base::Error::New("device closed"));
    size_t n = std::min(buf.size(), packet.size());
    std::copy_n(packet.begin(), n, buf.begin());
    packet.clear();
    return n;
  }
  base::Result<size_t> write(std::span<const uint8_t> pkt) override {
    std::lock_guard lk(mu);
    if (writeErr) return base::Fail(writeErr);
    written.assign(pkt.begin(), pkt.end());
    return pkt.size();
  }
  base::Error close() override {
    std::lock_guard lk(mu);
    closes++;
    // Set under mu, so a reader between testing the condition and going to sleep cannot miss the
    // notification.
    shut = true;
    cv.notify_all();
    return closeErr;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint8_t> packet, written;
  int failReads = 0, reads = 0, closes = 0;
  bool shut = false;
  base::Error writeErr, closeErr;
};

struct fixture {
  fixture() {
    auto d = std::make_unique<fakeDevice>();
    // Taken before the move, which leaves d empty.
    dev = d.get();
    tun = std::make_unique<TUN>(std::move(d), "lumarit");
  }
  fakeDevice* dev;
  std::unique_ptr<TUN> tun;
};

TEST(TUN, CloseClosesTheDeviceOnceAndReturnsItsResultOnce) {
  fixture f;
  f.dev->closeErr = base::Error::New("close failed");
  EXPECT_EQ(f.tun->Close().message(), "close failed");
  // Only the first call reports the device's error; a repeat returns no error.
  EXPECT_FALSE(f.tun->Close());
  EXPECT_EQ(f.dev->closes, 1);
}

TEST(TUN, ConcurrentClosesCloseTheDeviceOnce) {
  fixture f;
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { (void)f.tun->Close(); });
  // Destroying the jthreads joins them, so all eight calls are over before closes is read without
  // the lock.
  ts.clear();
  EXPECT_EQ(f.dev->closes, 1);
}

TEST(TUN, ReadAndWriteAfterCloseFail) {
  fixture f;
  ASSERT_FALSE(f.tun->Close());
  std::vector<uint8_t> buf(64);
  base::Result<size_t> r = f.tun->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTUNClosed));
  EXPECT_EQ(r.error().message(), "dataplane: TUN is closed");
  base::Result<size_t> w = f.tun->Write(buf);
  ASSERT_FALSE(w);
  EXPECT_TRUE(errors::Is(w.error(), ErrTUNClosed));
  EXPECT_EQ(f.dev->reads, 0);
}

TEST(TUN, ReadRetriesDeviceErrorsWhileOpen) {
  fixture f;
  // Three failures and then the packet make four device reads for one Read.
  f.dev->failReads = 3;
  f.dev->packet = {0x45, 0, 0, 20};
  std::vector<uint8_t> buf(64);
  base::Result<size_t> r = f.tun->Read(buf);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 4u);
  EXPECT_EQ(buf[0], 0x45);
  EXPECT_EQ(f.dev->reads, 4);
}

TEST(TUN, CloseWakesABlockedRead) {
  fixture f;
  base::Result<size_t> r = 0;
  std::jthread reader([&] {
    std::vector<uint8_t> buf(64);
    r = f.tun->Read(buf);
  });
  // Wait until the reader is inside the device.
  for (;;) {
    // The reader raises reads under mu and, with no packet queued, gives mu up only inside the
    // wait. Seeing reads above 0 under the lock therefore means it is blocked there.
    std::lock_guard lk(f.dev->mu);
    if (f.dev->reads > 0) break;
  }
  ASSERT_FALSE(f.tun->Close());
  // The reader assigns r, so r may be looked at only after the join.
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrTUNClosed));
}

TEST(TUN, WriteReturnsTheDeviceErrorWhileOpen) {
  fixture f;
  const std::vector<uint8_t> pkt = {0x60, 0, 0, 0};
  base::Result<size_t> w = f.tun->Write(pkt);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, pkt.size());
  EXPECT_EQ(f.dev->written, pkt);
  f.dev->writeErr = base::Error::New("no buffer space");
  w = f.tun->Write(pkt);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Same(f.dev->writeErr));
}

// Packets queued up front; read takes the next one, readWaiting too when the device
// can tell what is waiting (otherwise the default: nothing).
class queueDevice final : public tunDevice {
 public:
  explicit queueDevice(bool tells) : tells_(tells) {}
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    if (queue.empty()) return base::Fail(base::Error::New("device closed"));
    return take(buf);
  }
  base::Result<size_t> readWaiting(std::span<uint8_t> buf) override {
    if (!tells_) return tunDevice::readWaiting(buf);
    if (failWaiting > 0) {
      // Fails before the queue is touched, so the packet is still there for the next read.
      failWaiting--;
      return base::Fail(base::Error::New("transient"));
    }
    return queue.empty() ? size_t(0) : take(buf);
  }
  base::Result<size_t> write(std::span<const uint8_t> pkt) override { return pkt.size(); }
  base::Error close() override { return {}; }

  std::deque<std::vector<uint8_t>> queue;
  int failWaiting = 0;

 private:
  // The queue must not be empty; both callers check first. Bytes beyond buf are dropped.
  size_t take(std::span<uint8_t> buf) {
    auto p = std::move(queue.front());
    queue.pop_front();
    size_t n = std::min(buf.size(), p.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  bool tells_;
};

TEST(TUN, ReadBatchTakesWhatIsWaitingInOrder) {
  struct tc {
    const char* name;
    bool tells;
    int failWaiting;
    std::vector<size_t> batches;  // packets per ReadBatch until the queue is empty
  };
  // Five packets meet three buffers. In the last case the first batch takes one packet and its
  // look for more fails, giving 1; the next fills all three buffers, and the last finds one packet
  // left.
  const tc cases[] = {
      {"device tells what waits", true, 0, {3, 2}},
      {"device cannot tell: one per batch", false, 0, {1, 1, 1, 1, 1}},
      {"a failing look ends the batch, the packet stays", true, 1, {1, 3, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = std::make_unique<queueDevice>(c.tells);
    queueDevice* dev = d.get();
    TUN tun(std::move(d), "lumarit");
    // Packet i is i bytes long and filled with i, so both its size and its first byte reveal a
    // packet out of order.
    for (uint8_t i = 1; i <= 5; i++) dev->queue.push_back(std::vector<uint8_t>(i, i));
    dev->failWaiting = c.failWaiting;
    std::vector<std::vector<uint8_t>> store(3, std::vector<uint8_t>(16));
    std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
    std::vector<size_t> sizes(3);
    std::vector<size_t> batches;
    // Runs on across batches, so order is checked over the whole queue and not just within one
    // batch.
    uint8_t next = 1;
    while (!dev->queue.empty()) {
      auto n = tun.ReadBatch(bufs, sizes);
      ASSERT_TRUE(n) << n.error().message();
      batches.push_back(*n);
      for (size_t i = 0; i < *n; i++, next++) {
        EXPECT_EQ(sizes[i], next);
        EXPECT_EQ(store[i][0], next);
      }
    }
    EXPECT_EQ(batches, c.batches);
  }
  // No room, no read.
  fixture f;
  // This device has no packet, so a read reaching it would block.
  EXPECT_EQ(*f.tun->ReadBatch({}, {}), 0u);
  EXPECT_EQ(f.dev->reads, 0);
}

TEST(TUN, HasNoSegmentationOffloadAndKeepsItsName) {
  fixture f;
  EXPECT_FALSE(f.tun->GSO());
  EXPECT_EQ(f.tun->Name(), "lumarit");
}

}  // namespace
}  // namespace kestrune::dataplane
