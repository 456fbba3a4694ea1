#include "engine/dataplane/tun.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace kestrune::dataplane {
namespace {

// A device whose read blocks until a packet is queued or it is closed, and that counts
// its closes.
class fakeDevice final : public tunDevice {
 public:
  base::Result<size_t> read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu);
    reads++;
    if (failReads > 0) {
      failReads--;
      return base::Fail(base::Error::New("transient"));
    }
    cv.wait(lk, [&] { return shut || !packet.empty(); });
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
  EXPECT_FALSE(f.tun->Close());
  EXPECT_EQ(f.dev->closes, 1);
}

TEST(TUN, ConcurrentClosesCloseTheDeviceOnce) {
  fixture f;
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; i++) ts.emplace_back([&] { (void)f.tun->Close(); });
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
    std::lock_guard lk(f.dev->mu);
    if (f.dev->reads > 0) break;
  }
  ASSERT_FALSE(f.tun->Close());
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

TEST(TUN, HasNoSegmentationOffloadAndKeepsItsName) {
  fixture f;
  EXPECT_FALSE(f.tun->GSO());
  EXPECT_EQ(f.tun->Name(), "lumarit");
}

}  // namespace
}  // namespace kestrune::dataplane
