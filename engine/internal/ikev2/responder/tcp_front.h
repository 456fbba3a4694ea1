// The responder's TCP side (RFC 8229): accepts streams, checks their prefix and hands
// their IKE messages and ESP packets on with the stream's remote address as the source.
// Replies find their way back by that address (streamFor). One reader task per stream.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/tcp.h"
#include "engine/internal/ikev2/ike/tcp_stream.h"
#include "engine/internal/vlog/vlog.h"

namespace kestrune::responder {

class tcpFront {
 public:
  struct Handlers {
    std::function<void(ike::ByteView msg, base::AddrPort from)> ike;
    std::function<void(std::span<uint8_t> esp, base::AddrPort from)> esp;
    // The stream ended (its reader's error); it is no longer found by streamFor.
    std::function<void(const std::shared_ptr<ike::TCPStream>& s, base::AddrPort from, base::Error why)> closed;
  };

  // A stream must send its prefix within this.
  static constexpr auto kPrefixTimeout = std::chrono::seconds(10);
  // Streams at once; further connections are closed at once.
  static constexpr size_t kMaxStreams = 4096;

  static base::Result<std::unique_ptr<tcpFront>> Listen(const base::AddrPort& at, Handlers h, vlog::Logger log);
  ~tcpFront();

  void Start();
  // The open stream from remote (an unmapped address), or null.
  std::shared_ptr<ike::TCPStream> streamFor(const base::AddrPort& remote) const;
  base::AddrPort LocalAddr() const { return l->LocalAddr(); }
  size_t Streams() const;
  // Closes the streams accepted before `before` that keep is false for (their readers then
  // end them as usual).
  void CloseIdle(base::Clock::time_point before, const std::function<bool(const ike::TCPStream*)>& keep);
  // Stops accepting, closes every stream and waits for every task. Once is enough.
  void Close();

 private:
  struct conn {
    std::shared_ptr<ike::TCPStream> s;
    base::AddrPort from;
    base::Clock::time_point born = base::Clock::now();
    std::atomic<bool> done{false};
    std::jthread reader;
  };
  tcpFront(std::unique_ptr<base::TCPListener> ln, Handlers hs, vlog::Logger lg)
      : l(std::move(ln)), h(std::move(hs)), log(std::move(lg)) {}
  void acceptLoop();
  void serve(conn* c);
  void reapDone();  // connsMu held

  std::unique_ptr<base::TCPListener> l;
  Handlers h;
  vlog::Logger log;
  mutable std::shared_mutex mu;  // guards byAddr
  std::map<base::AddrPort, std::shared_ptr<ike::TCPStream>> byAddr;
  std::mutex connsMu;  // guards conns, closing
  std::list<conn> conns;
  bool closing = false;
  std::jthread acceptor;
};

}  // namespace kestrune::responder
