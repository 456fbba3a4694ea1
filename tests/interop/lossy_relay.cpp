/*
 * One thread polls a pair of UDP sockets per port and carries datagrams between a client and a
 * gateway. Each direction draws from its own generator to decide on loss; gateway datagrams that
 * survive may also wait in a queue. The constructor starts the thread only after all legs are
 * open, so legs and queue need no lock, while counters, hold settings and the stop flag are
 * atomics shared with the caller.
 */
#include "tests/interop/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrune::interop {

namespace {

bool address(const std::string& ip, uint16_t port, sockaddr_in& out) {
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return ::inet_pton(AF_INET, ip.c_str(), &out.sin_addr) == 1;
}

}  // namespace

LossyRelay::LossyRelay(const std::string& listenIP, const std::string& targetIP, const std::vector<Port>& ports,
                       unsigned percent, uint32_t seed)
    : percent_(percent), lossUp_(seed), lossDown_(seed ^ 0x9e3779b9u) {
  for (const Port& p : ports) {
    Leg leg;
    leg.plainIKE = p.target == 500;
    sockaddr_in at{}, to{};
    if (!address(listenIP, p.listen, at) || !address(targetIP, p.target, to)) {
      error_ = "bad address";
      break;
    }
    leg.listenFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    leg.upstreamFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Stored before the checks, so the destructor closes whichever socket did open when bind or
    // connect fails.
    legs_.push_back(leg);
    if (leg.listenFd < 0 || leg.upstreamFd < 0 ||
        ::bind(leg.listenFd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::connect(leg.upstreamFd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      error_ = listenIP + ":" + std::to_string(p.listen) + ": " + std::strerror(errno);
      break;
    }
  }
  if (ok()) thread_ = std::thread([this] { run(); });
}

LossyRelay::~LossyRelay() {
  // The loop sees this within one poll timeout, at most 100 ms; the sockets are closed only after
  // the join.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (Leg& l : legs_) {
    if (l.listenFd >= 0) ::close(l.listenFd);
    if (l.upstreamFd >= 0) ::close(l.upstreamFd);
  }
}

// A draw is 0 to 99: with percent 10, draws 0 to 9 lose the datagram. A datagram held later
// already counts as forwarded.
bool LossyRelay::drop(std::mt19937& gen) {
  // The draw is made for every datagram, so the pattern depends only on the count.
  bool lost = gen() % 100 < percent_;
  (lost ? dropped_ : forwarded_)++;
  return lost;
}

bool LossyRelay::toHold(const Leg& leg, const uint8_t* d, size_t n) const {
  uint8_t exchange = holdExchange_;
  if (exchange == 0) return false;
  // Elsewhere than on port 500, IKE follows four zero octets and anything else is ESP.
  if (!leg.plainIKE) {
    if (n < 4 || d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0) return false;
    d += 4;
    n -= 4;
  }
  constexpr uint8_t kResponse = 0x20;
  // An IKE header is 28 bytes, with the exchange type at 18 and the flags at 19; behind the marker
  // that takes 32 bytes in all.
  return n >= 28 && d[18] == exchange && !(d[19] & kResponse);
}

void LossyRelay::toClient(Leg& leg, const uint8_t* d, size_t n) {
  (void)::sendto(leg.listenFd, d, n, 0, reinterpret_cast<const sockaddr*>(leg.client.data()),
                 static_cast<socklen_t>(leg.client.size()));
}

void LossyRelay::run() {
  std::vector<pollfd> fds;
  // Two entries per leg, in order: index 5 is leg 2's upstream socket.
  for (const Leg& l : legs_) {
    fds.push_back({l.listenFd, POLLIN, 0});
    fds.push_back({l.upstreamFd, POLLIN, 0});
  }
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    auto now = std::chrono::steady_clock::now();
    // Only the front is examined, so datagrams leave in arrival order even if the hold time
    // changes.
    while (!heldQueue_.empty() && heldQueue_.front().due <= now) {
      Held& h = heldQueue_.front();
      toClient(legs_[h.leg], h.datagram.data(), h.datagram.size());
      heldQueue_.pop_front();
    }
    int wait = 100;
    if (!heldQueue_.empty()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(heldQueue_.front().due - now).count();
      // With 2500 ms left this waits 100, so stop_ is still checked in time.
      wait = static_cast<int>(std::clamp<int64_t>(left, 1, 100));
    }
    if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      Leg& leg = legs_[i / 2];
      if (i % 2 == 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(leg.listenFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        // Noted before the draw, so even a lost datagram tells where answers go.
        leg.client.assign(reinterpret_cast<uint8_t*>(&from), reinterpret_cast<uint8_t*>(&from) + sizeof from);
        if (!drop(lossUp_)) (void)::send(leg.upstreamFd, buf.data(), static_cast<size_t>(n), 0);
      } else {
        // A refused send earlier surfaces here as an error; the next read goes on.
        ssize_t n = ::recv(leg.upstreamFd, buf.data(), buf.size(), 0);
        if (n < 0 || leg.client.empty()) continue;
        if (drop(lossDown_)) continue;
        if (toHold(leg, buf.data(), static_cast<size_t>(n))) {
          held_++;
          // Copied because the next read reuses buf; later datagrams overtake this one.
          heldQueue_.push_back({std::chrono::steady_clock::now() + hold_.load(), i / 2,
                                std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
          continue;
        }
        toClient(leg, buf.data(), static_cast<size_t>(n));
      }
    }
  }
}

}  // namespace kestrune::interop
