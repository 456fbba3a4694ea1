// The pieces every protocol variant of the engine shares: the running session, the dialer
// a variant's options turn into, and authentication-failure wrapping.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "engine/client/opt_spec.h"
#include "engine/client/result.h"

namespace kestrune::client {

// Every authentication failure wraps this, so a caller can tell a wrong key or identity
// from a network failure: "authentication failed".
extern const base::Error ErrAuthFailed;
// For variants that fix an option the user tried to set.
extern const base::Error ErrOptionForced;

class Session {
 public:
  virtual ~Session() = default;
  // Returns once the session has ended on its own: no error, or why the peer ended it
  // (it stopped answering, it deleted the SA); ctx's error when ctx ends first.
  virtual base::Error Wait(const base::Context& ctx) = 0;
  // Releases everything; runs once, later calls return the first result.
  virtual base::Error Close() = 0;
  // Moves the session to the host's current local address, keeping its SAs; an error when
  // it cannot (the session then stays where it was).
  virtual base::Error Roam() { return base::Error::New("this session cannot move to another address"); }
};

using Dialed = std::pair<std::shared_ptr<Session>, Result>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // ctx bounds the handshake only, not the session.
  virtual base::Result<Dialed> Dial(const base::Context& ctx) = 0;
};

// Option texts by key, as a host collected them.
using Options = std::map<std::string, std::string>;
using ParseFunc = std::function<base::Result<std::shared_ptr<Dialer>>(const Options&)>;

// The responder side of a variant.
class Server {
 public:
  virtual ~Server() = default;
  // Serves until ctx ends or the server fails.
  virtual base::Error Serve(const base::Context& ctx) = 0;
};
using ServerParseFunc = std::function<base::Result<std::shared_ptr<Server>>(const Options&)>;

// When err matches one of sentinels, an error wrapping ErrAuthFailed and err: with err's
// own text when that already says "authentication failed", else "<ErrAuthFailed>: <err>".
// Otherwise err unchanged (an empty error stays empty).
base::Error WrapAuth(const base::Error& err, std::span<const base::Error> sentinels);
inline base::Error WrapAuth(const base::Error& err, std::initializer_list<base::Error> sentinels) {
  return WrapAuth(err, std::span<const base::Error>(sentinels.begin(), sentinels.size()));
}

}  // namespace kestrune::client
