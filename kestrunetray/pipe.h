// The local byte-stream channel between tray and service. Windows: the named pipe
// "\\.\pipe\Kestrune-Control". Linux: a Unix stream socket, /run/kestrune/control.sock by
// default (KESTRUNE_CONTROL_SOCKET overrides it), owned by root and open to every local
// user for reading and writing.
//
// Who is on the other end comes from the operating system, never from a process number:
// on Linux the socket's peer credentials (SO_PEERCRED) and that user's groups, on Windows
// the client's token, taken by impersonating it on the pipe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestrune::app {

// Returned by every call on a connection or listener after Close.
extern const base::Error ErrPipeClosed;    // "use of closed connection"
// Returned by a read or write whose deadline passed.
extern const base::Error ErrPipeTimeout;   // "i/o timeout"

// The client of a connection as the operating system vouches for it.
struct PeerIdentity {
  // Its account: "uid 1000" on Linux, "sid S-1-5-21-…" on Windows; the same text as
  // Conn::Peer. Empty when the platform could not tell.
  std::string user;
  // root or LocalSystem, or an administrator: on Windows a token whose Administrators
  // group is enabled (an elevated process); on Linux a member of the group named by
  // KESTRUNE_ADMIN_GROUP ("kestrune" when unset), by the user's account or by the groups
  // the connecting process held.
  bool admin = false;
};

// One connection. Read, Write and Close may be called from different threads; Close wakes
// a blocked Read or Write.
class Conn {
 public:
  virtual ~Conn() = default;
  // Reads what is there, at least one byte; 0 means the peer closed its end.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data or fails.
  virtual base::Error Write(std::string_view data) = 0;
  // Deadlines for later reads and writes; nullopt clears one.
  virtual void SetReadDeadline(std::optional<base::Clock::time_point> t) = 0;
  virtual void SetWriteDeadline(std::optional<base::Clock::time_point> t) = 0;
  // Idempotent; the peer sees the end of the stream.
  virtual void Close() = 0;
  // The user on the other end as the platform vouches for it ("uid 1000" on Linux): the
  // same text for every connection of one user; empty when the platform does not tell.
  virtual std::string Peer() const { return {}; }
  // Who the client is, asked of the operating system on the listening side. Call it only
  // after a read has returned data: Windows lets a server see its client's token only
  // then. Empty (no user, no administrator) when the platform does not tell.
  virtual PeerIdentity Identify() { return {}; }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a client connects or the listener is closed.
  virtual base::Result<std::shared_ptr<Conn>> Accept() = 0;
  // Wakes a blocked Accept; idempotent.
  virtual void Close() = 0;
};

// The control channel's name on this platform.
std::string controlPipeName();

// Creates the listening end with its access rules.
base::Result<std::unique_ptr<Listener>> listenPipe(const std::string& name);
// Connects within `timeout`.
base::Result<std::shared_ptr<Conn>> dialPipe(const std::string& name, std::chrono::nanoseconds timeout);

}  // namespace kestrune::app
