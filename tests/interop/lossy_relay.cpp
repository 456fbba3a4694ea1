#include "tests/interop/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
    : percent_(percent), toGateway_(seed), toClient_(seed ^ 0x9e3779b9u) {
  for (const Port& p : ports) {
    Leg leg;
    sockaddr_in at{}, to{};
    if (!address(listenIP, p.listen, at) || !address(targetIP, p.target, to)) {
      error_ = "bad address";
      break;
    }
    leg.listenFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    leg.upstreamFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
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
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (Leg& l : legs_) {
    if (l.listenFd >= 0) ::close(l.listenFd);
    if (l.upstreamFd >= 0) ::close(l.upstreamFd);
  }
}

bool LossyRelay::drop(std::mt19937& gen) {
  // The draw is made for every datagram, so the pattern depends only on the count.
  bool lost = gen() % 100 < percent_;
  (lost ? dropped_ : forwarded_)++;
  return lost;
}

void LossyRelay::run() {
  std::vector<pollfd> fds;
  for (const Leg& l : legs_) {
    fds.push_back({l.listenFd, POLLIN, 0});
    fds.push_back({l.upstreamFd, POLLIN, 0});
  }
  std::vector<uint8_t> buf(65535);
  while (!stop_) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = 0; i < fds.size(); i++) {
      if (!(fds[i].revents & POLLIN)) continue;
      Leg& leg = legs_[i / 2];
      if (i % 2 == 0) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(leg.listenFd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        leg.client.assign(reinterpret_cast<uint8_t*>(&from), reinterpret_cast<uint8_t*>(&from) + sizeof from);
        if (!drop(toGateway_)) (void)::send(leg.upstreamFd, buf.data(), static_cast<size_t>(n), 0);
      } else {
        // A refused send earlier surfaces here as an error; the next read goes on.
        ssize_t n = ::recv(leg.upstreamFd, buf.data(), buf.size(), 0);
        if (n < 0 || leg.client.empty()) continue;
        if (!drop(toClient_)) {
          (void)::sendto(leg.listenFd, buf.data(), static_cast<size_t>(n), 0,
                         reinterpret_cast<const sockaddr*>(leg.client.data()),
                         static_cast<socklen_t>(leg.client.size()));
        }
      }
    }
  }
}

}  // namespace kestrune::interop
