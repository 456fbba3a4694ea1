/*
 * Passes TCP connections between a client and one fixed target, one at a time, while a parser for
 * each direction records what the bytes contain. The constructor binds the listener and starts a
 * thread that accepts a client, connects to the target and copies bytes both ways until both
 * directions have ended, one fails or the relay is stopped. Each chunk goes to its direction's
 * Checker, which splits it into length-prefixed frames and notes IKE headers, ESP SPIs and faults
 * in a FramedStream. That thread writes the records under mu_, and the accessors take the same
 * lock and return copies, so a test can look while traffic flows.
 */
#include "tests/interop/framing_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrune::interop {

namespace {

constexpr char kPrefix[] = "IKETCP";
constexpr size_t kPrefixLen = 6;
constexpr size_t kIKEHeader = 28;

uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool address(const std::string& ip, uint16_t port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that would
    // kill the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

}  // namespace

// Exchange types in order of arrival, with an r after responses: a request and its response of
// type 34 give "34 34r" when both are in one stream's list.
std::string FramedStream::exchanges() const {
  std::string s;
  for (const IKE& m : ike) {
    if (!s.empty()) s += ' ';
    s += std::to_string(m.exchange);
    if (m.response) s += 'r';
  }
  return s;
}

// Parses one direction as its bytes arrive, into a FramedStream.
class FramingRelay::Checker {
 public:
  Checker(FramedStream& out, bool initiator) : out_(out), wantPrefix_(initiator) {}

  void feed(const uint8_t* p, size_t n) {
    // Counted before the broken_ check, so the total covers bytes that are no longer parsed.
    out_.bytes += n;
    if (broken_) return;
    pending_.insert(pending_.end(), p, p + n);
    size_t at = 0;
    // Both directions hold back until six bytes are in: the initiator must open with the prefix,
    // the responder must not. The responder's six bytes stay in pending_ and are then read as
    // frames.
    if (wantPrefix_ || !sawStart_) {
      if (pending_.size() < kPrefixLen) return;
      bool prefix = std::memcmp(pending_.data(), kPrefix, kPrefixLen) == 0;
      sawStart_ = true;
      if (wantPrefix_) {
        wantPrefix_ = false;
        out_.prefix = prefix;
        if (!prefix) return fail("the stream does not begin with \"IKETCP\"");
        at = kPrefixLen;
      } else if (prefix) {
        out_.prefix = true;
        return fail("the responder's stream begins with \"IKETCP\"");
      }
    }
    while (pending_.size() - at >= 2) {
      // The big-endian length includes its own two bytes: 0x00 0x22 is a 34-byte frame with a
      // 32-byte body, just enough for the four zero bytes and an IKE header.
      size_t frame = size_t(pending_[at]) << 8 | pending_[at + 1];
      if (frame < 2) return fail("frame length " + std::to_string(frame) + " is shorter than its own field");
      // An incomplete frame stays in pending_ until a later feed brings the rest, so frames may be
      // split across reads at any byte.
      if (pending_.size() - at < frame) break;
      body(pending_.data() + at + 2, frame - 2);
      at += frame;
    }
    pending_.erase(pending_.begin(), pending_.begin() + long(at));
  }

  // The sender closed (clean: FIN; else reset or error).
  void end(bool clean, const std::string& why) {
    if (!clean) out_.faults.push_back("the stream was cut: " + why);
    else if (!broken_ && !pending_.empty())
      out_.faults.push_back("the stream ended inside a frame (" + std::to_string(pending_.size()) + " bytes left)");
    out_.ended = clean;
  }

 private:
  void body(const uint8_t* b, size_t n) {
    std::string where = "frame " + std::to_string(out_.ike.size() + out_.espSPIs.size() + 1) + ": ";
    // Four zero bytes mark IKE; otherwise these bytes are the ESP SPI, which is therefore never
    // zero below.
    if (n >= 4 && be32(b) == 0) {
      if (n < 4 + kIKEHeader) return fail(where + "IKE body of " + std::to_string(n - 4) + " bytes, no header");
      const uint8_t* h = b + 4;
      FramedStream::IKE m;
      m.exchange = h[18];
      m.response = (h[19] & 0x20) != 0;
      m.messageID = be32(h + 20);
      uint32_t length = be32(h + 24);
      if (h[17] != 0x20) out_.faults.push_back(where + "IKE version " + std::to_string(h[17]) + ", not 2.0");
      // The IKE length counts its header but not the four-byte marker, hence n - 4.
      if (length != n - 4)
        out_.faults.push_back(where + "IKE length " + std::to_string(length) + " in a frame that carries " +
                              std::to_string(n - 4));
      out_.ike.push_back(m);
    } else if (n >= 8) {
      out_.espSPIs.push_back(be32(b));
    } else {
      out_.faults.push_back(where + std::to_string(n) + "-byte body is neither IKE nor ESP");
    }
  }
  // The framing is lost: nothing after this can be read as frames.
  void fail(const std::string& why) {
    out_.faults.push_back(why);
    broken_ = true;
    pending_.clear();
  }

  FramedStream& out_;
  bool wantPrefix_;
  bool sawStart_ = false;
  bool broken_ = false;
  std::vector<uint8_t> pending_;
};

FramingRelay::FramingRelay(const std::string& listenIP, uint16_t listenPort, const std::string& targetIP,
                           uint16_t targetPort) {
  sockaddr_in at{}, to{};
  if (!address(listenIP, listenPort, at) || !address(targetIP, targetPort, to)) {
    error_ = "bad address";
    return;
  }
  target_.assign(reinterpret_cast<uint8_t*>(&to), reinterpret_cast<uint8_t*>(&to) + sizeof to);
  int one = 1;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0 || ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listenFd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listenFd_, 4) != 0) {
    error_ = listenIP + ":" + std::to_string(listenPort) + ": " + std::strerror(errno);
    return;
  }
  // The thread is made here, so it lives in this thread's namespace too.
  thread_ = std::thread([this] { run(); });
}

FramingRelay::~FramingRelay() {
  stop_ = true;
  // Joined before the listener is closed, because the thread still polls and accepts on that
  // descriptor.
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

// A negative index means the latest connection; one out of range gives null, which the accessors
// turn into an empty stream. The caller holds mu_, and the pointer is good only under it.
const FramingRelay::Connection* FramingRelay::at(int i) const {
  if (i < 0) i = int(conns_.size()) - 1;
  return i >= 0 && size_t(i) < conns_.size() ? &conns_[size_t(i)] : nullptr;
}

FramedStream FramingRelay::initiator(int i) const {
  std::lock_guard lk(mu_);
  const Connection* c = at(i);
  return c ? c->up : FramedStream{};
}

FramedStream FramingRelay::responder(int i) const {
  std::lock_guard lk(mu_);
  const Connection* c = at(i);
  return c ? c->down : FramedStream{};
}

size_t FramingRelay::connections() const {
  std::lock_guard lk(mu_);
  return conns_.size();
}

void FramingRelay::run() {
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The timeout bounds how long a stop request goes unnoticed while no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    Connection* c;
    {
      std::lock_guard lk(mu_);
      // The pointer is used after the lock is released; this thread adds the next connection only
      // once relay has returned.
      c = &conns_.emplace_back();
    }
    finished_ = false;
    relay(client, *c);
    // Stays false when the relay was cut short by stop_ instead of ending by itself.
    finished_ = !stop_;
  }
}

void FramingRelay::relay(int client, Connection& c) {
  Checker up(c.up, true), down(c.down, false);
  int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (upstream < 0 ||
      ::connect(upstream, reinterpret_cast<const sockaddr*>(target_.data()), socklen_t(target_.size())) != 0) {
    std::lock_guard lk(mu_);
    c.up.faults.push_back(std::string("relay: connecting to the responder: ") + std::strerror(errno));
    if (upstream >= 0) ::close(upstream);
    ::close(client);
    return;
  }
  // [0]: client → responder, [1]: responder → client.
  int from[2] = {client, upstream}, to[2] = {upstream, client};
  Checker* check[2] = {&up, &down};
  bool open[2] = {true, true};
  uint8_t buf[65536];
  while (!stop_ && (open[0] || open[1])) {
    pollfd p[2] = {{from[0], short(open[0] ? POLLIN : 0), 0}, {from[1], short(open[1] ? POLLIN : 0), 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    for (int d = 0; d < 2; d++) {
      // poll reports POLLHUP and POLLERR even with no events requested, so a direction already
      // ended must be skipped here.
      if (!open[d] || !(p[d].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(from[d], buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lk(mu_);
      if (n > 0) {
        // Recorded before being passed on, so whatever the receiver has seen is already in the
        // record.
        check[d]->feed(buf, size_t(n));
        if (!writeAll(to[d], buf, size_t(n))) {
          check[d]->end(false, std::string("passing on: ") + std::strerror(errno));
          open[0] = open[1] = false;
        }
        continue;
      }
      // A FIN is passed on as one; a reset ends both directions.
      check[d]->end(n == 0, n == 0 ? "" : std::strerror(errno));
      open[d] = false;
      if (n == 0) {
        ::shutdown(to[d], SHUT_WR);
      } else {
        open[0] = open[1] = false;
      }
    }
  }
  ::close(client);
  ::close(upstream);
}

}  // namespace kestrune::interop
