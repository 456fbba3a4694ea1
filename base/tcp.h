// TCP connections and listeners that block with a context and can be closed from another
// thread (as the UDP sockets: a waiting reader or acceptor wakes on Close).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <span>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "base/udp.h"

namespace kestrune::base {

// The peer closed its sending side: "EOF".
extern const Error ErrEOF;

class TCPConn {
 public:
  ~TCPConn();
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // Connects within timeout; send coalescing (Nagle) is switched off.
  static Result<std::unique_ptr<TCPConn>> Dial(const AddrPort& remote, std::chrono::milliseconds timeout);

  // Reads what is there (at least one octet); blocks until data, end of stream (ErrEOF),
  // Close (ErrNetClosed) or ctx's end.
  Result<size_t> Read(std::span<uint8_t> buf, const Context& ctx);
  // Writes all of data or fails; concurrent writers must serialise themselves.
  Error Write(std::span<const uint8_t> data);
  // Wakes blocked readers and writers; later calls fail with ErrNetClosed. Idempotent.
  void Close();
  AddrPort LocalAddr() const;
  AddrPort RemoteAddr() const { return remote_; }

 private:
  friend class TCPListener;
  TCPConn() = default;
  Error wait(bool forWrite, const Context& ctx);
  intptr_t fd_ = -1;
  intptr_t wake_ = -1;
  std::atomic<bool> closed_{false};
  AddrPort remote_;
};

class TCPListener {
 public:
  ~TCPListener();
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // Listens on local (port 0 picks one); an IPv6 address also takes IPv4-mapped peers.
  static Result<std::unique_ptr<TCPListener>> Listen(const AddrPort& local);
  // The next connection (no-delay set); ErrNetClosed after Close.
  Result<std::unique_ptr<TCPConn>> Accept(const Context& ctx);
  void Close();
  AddrPort LocalAddr() const;

 private:
  TCPListener() = default;
  intptr_t fd_ = -1;
  intptr_t wake_ = -1;
  std::atomic<bool> closed_{false};
};

}  // namespace kestrune::base
