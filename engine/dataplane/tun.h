// The client's layer-3 tunnel adapter: one whole IP packet per Read or Write (an adapter
// with segmentation offload cuts what the system hands over into those packets itself). Read is used by one task and Write by another while a third may
// Close; Close wakes a blocked Read, and both then fail with ErrTUNClosed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/dataplane/gso.h"

namespace kestrune::dataplane {

// "dataplane: TUN is closed"
extern const base::Error ErrTUNClosed;

// The MTU an adapter is created with when the caller names none. A session passes the
// inner MTU of its tunnel instead, so that full-size packets fit the outer path.
inline constexpr int kTUNMTU = 1420;
// The adapter name used when the caller gives none.
inline constexpr std::string_view kDefaultTUNName = "lumarit";

// The adapter driver as TUN sees it: one per platform, fakes in tests. read, write and
// close may be called from different threads at once; close must wake a blocked read,
// which then returns an error, and must not release the device under a running call.
class tunDevice {
 public:
  virtual ~tunDevice() = default;
  virtual base::Result<size_t> read(std::span<uint8_t> buf) = 0;
  // One packet only when one is waiting already: 0 when none is, without blocking. A
  // driver that cannot tell keeps this default, and batches stay one packet long.
  virtual base::Result<size_t> readWaiting(std::span<uint8_t> buf) {
    (void)buf;
    return size_t(0);
  }
  virtual base::Result<size_t> write(std::span<const uint8_t> pkt) = 0;
  virtual base::Error close() = 0;
  // The driver takes large TCP packets from the system and cuts them into segments itself,
  // and takes joined segments with a header that says how (writeOffload).
  virtual bool offload() const { return false; }
  virtual base::Result<size_t> writeOffload(const virtioNetHdr& h, std::span<const uint8_t> pkt) {
    (void)h;
    return write(pkt);
  }
};

struct TUNOptions {
  // Where the platform offers it, let the system hand over TCP data in large packets
  // that the adapter cuts into segments (fewer reads per byte); off, one packet per read.
  bool Offload = true;
};

class TUN {
 public:
  TUN(std::unique_ptr<tunDevice> device, std::string adapterName);
  ~TUN();
  TUN(const TUN&) = delete;
  TUN& operator=(const TUN&) = delete;

  // The name the driver reported after creation.
  const std::string& Name() const { return name; }
  // Places one packet at the start of buf and returns its length. Device errors are
  // retried every 20 ms while the adapter is open.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // Reads the first packet like Read, then as many more of those already waiting as
  // bufs has room for, each at the start of its buffer; sizes gets one length per packet.
  // Returns the number of packets (at least one).
  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes);
  // Writes one packet; returns its length.
  base::Result<size_t> Write(std::span<const uint8_t> pkt);
  // Writes joined TCP segments with the header that describes them (GSO() only).
  base::Result<size_t> WriteOffload(const virtioNetHdr& h, std::span<const uint8_t> pkt);
  // Closes the device once; later calls succeed and do nothing.
  base::Error Close();
  bool GSO() const { return dev->offload(); }

 private:
  std::unique_ptr<tunDevice> dev;
  std::string name;
  std::atomic<bool> closed{false};
};

// Creates the adapter with the given MTU; an empty name means kDefaultTUNName.
base::Result<std::unique_ptr<TUN>> OpenTUN(std::string_view name, int mtu = kTUNMTU, TUNOptions opts = {});

}  // namespace kestrune::dataplane
