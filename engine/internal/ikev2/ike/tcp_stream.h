// IKE and ESP on one TCP connection (RFC 8229).
//
//   client → server, once      "IKETCP"
//   then, both ways, frames     length (2 octets, big-endian, counts itself; 3…65535)
//                               + 4 zero octets + IKE message   (IKE)
//                               + ESP packet (non-zero SPI)      (ESP)
//
// Writers (handshake, control exchanges, the pump's sender) may write at once: every
// frame, or batch of frames, is assembled in one buffer and handed over in one write under
// a lock. One thread reads at a time (handshake first, then the session's stream reader).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/tcp.h"
#include "engine/internal/ikev2/payload/payload.h"

namespace kestrune::ike {

using payload::Bytes;
using payload::ByteView;

inline constexpr std::string_view kTCPPrefix = "IKETCP";
inline constexpr size_t kTCPMaxFrame = 65535;

// Framing errors; each ends the stream (what follows can no longer be delimited).
// "ike: TCP frame length below its own header" (length 0 or 1)
extern const base::Error ErrTCPFrameLength;
// "ike: TCP frame carries no payload" (length 2)
extern const base::Error ErrTCPEmptyFrame;
// The connection ended with part of a frame (or of the prefix) received:
// "ike: TCP stream ended inside a frame".
extern const base::Error ErrTCPTruncated;
// A non-ESP marker followed by fewer octets than an IKE header:
// "ike: TCP frame carries an IKE message shorter than its header".
extern const base::Error ErrTCPShortIKE;
// "ike: TCP frame carries ESP where an IKE message was expected"
extern const base::Error ErrTCPUnexpectedESP;
// "ike: TCP stream did not begin with IKETCP"
extern const base::Error ErrTCPPrefix;

// Appends one frame: with the non-ESP marker for an IKE message, without for ESP.
void appendTCPFrame(Bytes& out, ByteView msg, bool ike);

// The connection's reading side: reads at least one octet into buf, or fails.
using ByteSource = std::function<base::Result<size_t>(std::span<uint8_t> buf)>;

// Buffered frame reader. Frames are handed out as views into the buffer, valid until the
// next call. A read error (a deadline, say) leaves the buffered octets in place, so the
// next call resumes the frame; only the end of the stream inside a frame is final.
class tcpReader {
 public:
  explicit tcpReader(ByteSource r, size_t capacity = 4096);
  // The next frame's content (without the length field).
  base::Result<std::span<uint8_t>> Next();
  // At least n unconsumed octets buffered.
  base::Error fill(size_t n);
  // Responder side: consumes the stream prefix.
  base::Error expectPrefix();
  bool prefixSeen() const { return prefixSeen_; }
  size_t capacity() const { return buf.size(); }

 private:
  ByteSource r;
  Bytes buf;
  size_t start = 0, end = 0;
  bool prefixSeen_ = false;
};

// One frame as read: an IKE message (marker removed) or an ESP packet (whole).
struct TCPFrame {
  std::span<uint8_t> msg;  // the reader's buffer: may be changed in place
  bool ike = false;
};

// Classifies a frame's content; fails only for a marker with a too short IKE message.
base::Result<TCPFrame> classifyTCPFrame(std::span<uint8_t> content);

class TCPStream {
 public:
  // Connects to host:port within timeout and sends the prefix ("send stream prefix: …").
  static base::Result<std::unique_ptr<TCPStream>> Dial(const std::string& host, int port,
                                                       std::chrono::milliseconds timeout);
  // A connection accepted by a responder; call expectPrefix before reading frames.
  explicit TCPStream(std::unique_ptr<base::TCPConn> c);
  ~TCPStream();
  TCPStream(const TCPStream&) = delete;
  TCPStream& operator=(const TCPStream&) = delete;

  base::Error WriteIKE(ByteView msg);
  base::Error WriteESP(ByteView esp);
  // One frame per packet, all in one write.
  base::Error WriteESPBatch(std::span<const std::span<const uint8_t>> esp);
  base::Result<TCPFrame> ReadFrame();
  // A copy of the next IKE message; an ESP frame fails with ErrTCPUnexpectedESP (consumed).
  base::Result<Bytes> ReadIKE();
  base::Error expectPrefix() { return r.expectPrefix(); }
  // Reads after t fail with base::ErrDeadlineExceeded; nullopt: no deadline.
  void SetReadDeadline(std::optional<base::Clock::time_point> t);
  base::AddrPort LocalAddr() const { return c->LocalAddr(); }
  base::AddrPort RemoteAddr() const { return c->RemoteAddr(); }
  // Makes pending reads and writes fail; idempotent.
  void Close() { c->Close(); }

 private:
  base::Error writeFrames(std::span<const std::span<const uint8_t>> msgs, bool ike);

  std::unique_ptr<base::TCPConn> c;
  tcpReader r;
  std::mutex wmu;
  Bytes wbuf;
  std::atomic<int64_t> deadlineNs{0};  // steady clock; 0: none
};

}  // namespace kestrune::ike
