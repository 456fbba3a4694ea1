// The connection manager: owns the PC's one VPN connection. A connection is a task that
// runs sessions one after another, with a growing pause between them, until it is stopped.
// Every change becomes a Status passed to one observer.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/netwatch.h"
#include "engine/ikev2/config.h"
#include "kestrunetray/settings.h"

namespace kestrune::app {

// Travels on the control channel as a number: the values are fixed.
enum class State : int { Disconnected = 0, Connecting = 1, Connected = 2, Reconnecting = 3, Failed = 4 };

// The state's label in the current language; values outside 1..4 read as Disconnected.
std::string Label(State s);
// Connecting, Connected and Reconnecting.
bool Active(State s);

struct Status {
  State state = State::Disconnected;
  std::string detail;  // in the language of the process that made it

  // "Label" or "Label: Detail".
  std::string Text() const;
  friend bool operator==(const Status&, const Status&) = default;
};

class Manager {
 public:
  // Runs one session: (tunnel was established, error).
  using SessionFunc =
      std::function<std::pair<bool, base::Error>(const base::Context&, const Settings&, const std::string& psk)>;
  // Waits `d` unless ctx is done first; returns true when ctx is done.
  using PauseFunc = std::function<bool(const base::Context&, std::chrono::nanoseconds d)>;

  // Dials the engine (ikev2::Dial in the service; fakes in tests).
  using DialFunc = std::function<base::Result<client::Dialed>(const base::Context&, const ikev2::Config&)>;
  // Makes the operations a session's router uses (the platform's in the service).
  using RouterOpsFunc = std::function<std::shared_ptr<dataplane::RouterOps>()>;

  explicit Manager(base::log::Logger logger = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  app::Status Status() const;
  // True while a connection task exists, whatever the published state.
  bool Active() const;
  // Returns once the manager is idle or `limit` has passed.
  void WaitIdle(std::chrono::nanoseconds limit) const;

  // Starts a connection task; "Already connected" (in the current language) if one runs.
  base::Error connect(Settings settings, std::string psk);
  // Ends the connection task; while idle, publishes stoppedStatus(cause) itself.
  void stop(base::Error cause = {});
  // stop, and from now on refuse every connect: after it no connection task can start,
  // whoever asks. The service's stop uses it, so that a restart or a "connect" still
  // under way cannot bring up a tunnel behind it.
  void close();
  static app::Status stoppedStatus(const base::Error& cause);

  // One life of the tunnel: dial, apply the routes, report Connected, wait, and clean up
  // (routes reverted before the engine session is closed). Returns whether the tunnel had
  // been established, and why it ended.
  std::pair<bool, base::Error> session(const base::Context& token, const Settings& settings, const std::string& psk);

  base::log::Logger log;
  std::function<void(const app::Status&)> onChange;
  SessionFunc runSession;
  PauseFunc pause;  // the wait between attempts; a test may replace it
  DialFunc dial;
  RouterOpsFunc routerOps;
  // How a session follows the host's network: the platform's watch and route lookup (fakes
  // in tests). Gateway, addresses and the move are filled in per session.
  dataplane::FollowOptions network;

 private:
  void set(app::Status s);
  void run(const base::Context& token, const Settings& settings, const std::string& psk);

  // Lock order: mu only; never held while calling onChange, runSession or the logger.
  mutable std::mutex mu;
  app::Status status;
  base::CancelFunc cancel;  // set exactly while a connection task exists
  bool closed_ = false;     // set by close
  std::jthread task_;
};

}  // namespace kestrune::app
