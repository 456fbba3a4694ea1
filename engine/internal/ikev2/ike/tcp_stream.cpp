/*
 * Frames IKE messages and ESP packets on a TCP connection and takes them apart again. Outgoing
 * messages pass through writeFrames, which builds whole frames in a shared buffer under a lock and
 * sends them in one write. Incoming octets collect in the buffer of tcpReader, where fill waits
 * for enough of them, Next cuts out one frame and classifyTCPFrame tells IKE from ESP by the
 * marker. The prefix comes before any frame: Dial sends it, and a responder must consume it with
 * expectPrefix first.
 */
#include "engine/internal/ikev2/ike/tcp_stream.h"

#include <algorithm>
#include <cstring>

namespace kestrune::ike {

const base::Error ErrTCPFrameLength = base::Error::New("ike: TCP frame length below its own header");
const base::Error ErrTCPEmptyFrame = base::Error::New("ike: TCP frame carries no payload");
const base::Error ErrTCPTruncated = base::Error::New("ike: TCP stream ended inside a frame");
const base::Error ErrTCPShortIKE = base::Error::New("ike: TCP frame carries an IKE message shorter than its header");
const base::Error ErrTCPUnexpectedESP = base::Error::New("ike: TCP frame carries ESP where an IKE message was expected");
const base::Error ErrTCPPrefix = base::Error::New("ike: TCP stream did not begin with IKETCP");

namespace {
constexpr size_t kMarker = 4;
constexpr size_t kWriteCapacity = 2048;
}  // namespace

void appendTCPFrame(Bytes& out, ByteView msg, bool ike) {
  // The length counts itself and the marker: a 100-octet message gives 106 for IKE and 102 for
  // ESP. It must fit 16 bits, which writeFrames checks beforehand; a larger value would lose its
  // high bits.
  size_t len = msg.size() + 2 + (ike ? kMarker : 0);
  out.push_back(static_cast<uint8_t>(len >> 8));
  out.push_back(static_cast<uint8_t>(len));
  if (ike) out.insert(out.end(), kMarker, 0);
  out.insert(out.end(), msg.begin(), msg.end());
}

tcpReader::tcpReader(ByteSource src, size_t capacity) : r(std::move(src)), buf(std::max<size_t>(capacity, 8)) {}

base::Error tcpReader::fill(size_t n) {
  while (end - start < n) {
    // Unconsumed octets are moved to the front only when the room behind start is too small, for
    // example start 4000 in a 4096-octet buffer with 200 needed. This overwrites frames handed out
    // earlier.
    if (start > 0 && buf.size() - start < n) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    // By now start is 0, so the buffer itself is too small. For n = 5000 and 4096 octets it grows
    // to 13192, and the old storage goes, along with views into it.
    if (buf.size() < start + n) {
      Bytes bigger(n + 2 * buf.size());
      std::copy(buf.begin() + static_cast<ptrdiff_t>(start), buf.begin() + static_cast<ptrdiff_t>(end), bigger.begin());
      end -= start;
      start = 0;
      buf = std::move(bigger);
    }
    // The read takes whatever fits, not just n octets, so later frames may already be buffered and
    // need no further read.
    auto got = r(std::span<uint8_t>(buf.data() + end, buf.size() - end));
    if (!got) {
      // Octets of an unfinished frame can never be completed once the stream has ended.
      if (errors::Is(got.error(), base::ErrEOF) && end > start) {
        return base::Errorf("{} ({} of {} octets)", base::wrap(ErrTCPTruncated), end - start, n);
      }
      // An end of stream with nothing buffered arrives here as plain ErrEOF, the normal end
      // between frames.
      return got.error();
    }
    end += std::min(*got, buf.size() - end);
  }
  return {};
}

base::Result<std::span<uint8_t>> tcpReader::Next() {
  if (base::Error e = fill(2)) return base::Fail(e);
  size_t len = static_cast<size_t>(buf[start]) << 8 | buf[start + 1];
  if (len < 2) return base::Fail(ErrTCPFrameLength);
  if (len == 2) return base::Fail(ErrTCPEmptyFrame);
  // The length field is not consumed until the whole frame is there, so after a deadline the next
  // call parses it again and carries on.
  if (base::Error e = fill(len)) return base::Fail(e);
  // Taken only after fill, which may have moved or replaced the buffer.
  std::span<uint8_t> content(buf.data() + start + 2, len - 2);
  start += len;
  return content;
}

base::Error tcpReader::expectPrefix() {
  // Has to run before Next, which would read "IK" as a frame length of 18763.
  if (base::Error e = fill(kTCPPrefix.size())) return e;
  if (std::memcmp(buf.data() + start, kTCPPrefix.data(), kTCPPrefix.size()) != 0) return ErrTCPPrefix;
  start += kTCPPrefix.size();
  prefixSeen_ = true;
  return {};
}

base::Result<TCPFrame> classifyTCPFrame(std::span<uint8_t> content) {
  bool marker = content.size() >= kMarker && content[0] == 0 && content[1] == 0 && content[2] == 0 && content[3] == 0;
  if (!marker) return TCPFrame{content, false};
  // A marker implies at least four octets, so the subtraction cannot wrap.
  if (content.size() - kMarker < payload::kHeaderLen) {
    return base::Fail(base::Errorf("{} ({} octets)", base::wrap(ErrTCPShortIKE), content.size() - kMarker));
  }
  return TCPFrame{content.subspan(kMarker), true};
}

TCPStream::TCPStream(std::unique_ptr<base::TCPConn> conn)
    : c(std::move(conn)),
      r([this](std::span<uint8_t> b) -> base::Result<size_t> {
        // Loaded for each read from the connection, so a new deadline applies from the next read
        // on, not to one already waiting.
        int64_t d = deadlineNs.load();
        if (d == 0) return c->Read(b, base::Context());
        auto [ctx, cancel] = base::WithDeadline(
            base::Context(), base::Clock::time_point(std::chrono::duration_cast<base::Clock::duration>(std::chrono::nanoseconds(d))));
        return c->Read(b, ctx);
      }) {
  wbuf.reserve(kWriteCapacity);
}

TCPStream::~TCPStream() { Close(); }

base::Result<std::unique_ptr<TCPStream>> TCPStream::Dial(const std::string& host, int port,
                                                         std::chrono::milliseconds timeout) {
  auto addr = base::ResolveUDP(host, static_cast<uint16_t>(port));  // the name lookup is the same for TCP
  if (!addr) return base::Fail(addr.error());
  auto conn = base::TCPConn::Dial(*addr, timeout);
  if (!conn) return base::Fail(conn.error());
  auto s = std::make_unique<TCPStream>(std::move(*conn));
  auto prefix = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kTCPPrefix.data()), kTCPPrefix.size());
  if (base::Error e = s->c->Write(prefix)) {
    s->Close();
    return base::Fail(base::Errorf("send stream prefix: {}", base::wrap(e)));
  }
  return s;
}

base::Error TCPStream::writeFrames(std::span<const std::span<const uint8_t>> msgs, bool ike) {
  std::lock_guard lk(wmu);
  wbuf.clear();
  for (auto m : msgs) {
    // One oversized message fails the whole batch before anything is sent, so the stream stays
    // aligned. The limit is 65529 octets for IKE and 65533 for ESP.
    if (m.size() + 2 + (ike ? kMarker : 0) > kTCPMaxFrame) {
      return base::Error::New("ike: message too large for a TCP frame");
    }
    appendTCPFrame(wbuf, m, ike);
  }
  return c->Write(wbuf);
}

base::Error TCPStream::WriteIKE(ByteView msg) { return writeFrames(std::span<const std::span<const uint8_t>>(&msg, 1), true); }
base::Error TCPStream::WriteESP(ByteView esp) { return writeFrames(std::span<const std::span<const uint8_t>>(&esp, 1), false); }
base::Error TCPStream::WriteESPBatch(std::span<const std::span<const uint8_t>> esp) { return writeFrames(esp, false); }

base::Result<TCPFrame> TCPStream::ReadFrame() {
  auto content = r.Next();
  if (!content) return base::Fail(content.error());
  return classifyTCPFrame(*content);
}

base::Result<Bytes> TCPStream::ReadIKE() {
  auto f = ReadFrame();
  if (!f) return base::Fail(f.error());
  if (!f->ike) return base::Fail(ErrTCPUnexpectedESP);
  // Copied because the view dies with the next read.
  return Bytes(f->msg.begin(), f->msg.end());
}

void TCPStream::SetReadDeadline(std::optional<base::Clock::time_point> t) {
  // Clamped to at least 1 because 0 means no deadline; a time at or before the clock's epoch must
  // still expire.
  deadlineNs.store(t ? std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count()) : 0);
}

}  // namespace kestrune::ike
