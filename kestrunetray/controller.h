// The service's side of the control channel: answers the tray's requests (read the state,
// save the settings, connect, disconnect) and streams every status to each subscriber.
//
// Every connection is served by a task of its own. A request must be complete within the
// request limit and at most kMaxRequest bytes long; anything else is closed without a
// reply. Subscribers get a queue of 16 statuses each; broadcast never waits, and a full
// queue drops statuses for its subscriber only.
//
// Any local user can open connections, so none of them may take the channel down: at most
// kMaxConnections are served at a time and at most kMaxSubscribers of them stream, and one
// user (Conn::Peer) gets at most a quarter of either, so no user can crowd out the others;
// the excess is refused at once. A failed accept (out of descriptors, say) is logged and
// retried after a short pause; a task that cannot be started ends its connection only.
//
// Every user's tray shows and switches the one tunnel: "state", "subscribe", "connect"
// and "disconnect" are open to all. "save" decides which gateway the service dials with
// which key and whose DNS servers every user gets, so it is taken only from
// administrators and from the account that owns the settings (maySave). The client is
// identified by the operating system (Conn::Identify).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "kestrunetray/ipc.h"
#include "kestrunetray/pipe.h"
#include "kestrunetray/vpn.h"

namespace kestrune::app {

// Any local user may send requests, so a request's size is bounded.
constexpr size_t kMaxRequest = 64 * 1024;
constexpr size_t kSubscriberQueue = 16;
// A tray holds one subscription and makes a request now and then; these leave room for
// many users while keeping descriptors and threads far below the process limits.
constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxSubscribers = 32;
constexpr size_t kMaxConnectionsPerUser = kMaxConnections / 4;
constexpr size_t kMaxSubscribersPerUser = kMaxSubscribers / 8;

struct ControllerTimes {
  // From accepting a connection until its request must be complete.
  std::chrono::nanoseconds requestLimit = std::chrono::seconds(15);
  // How long a restart waits for the old connection to end.
  std::chrono::nanoseconds restartWait = std::chrono::seconds(15);
  // The first pause after a failed accept; it doubles up to a second while accepting fails.
  std::chrono::nanoseconds acceptPause = std::chrono::milliseconds(100);
};

// Whether `who` may change the settings: an administrator always; anybody else only as the
// recorded owner, or while none is recorded (and then becomes it). `owner` is "" while
// none is recorded and nullopt when the record cannot be read, which leaves saving to
// administrators. A client the platform could not identify owns nothing.
bool maySave(const PeerIdentity& who, std::optional<std::string_view> owner);

class controller {
 public:
  controller(base::log::Logger logger, Manager& manager, ControllerTimes times = {});
  // Calls shutdown.
  ~controller();
  controller(const controller&) = delete;
  controller& operator=(const controller&) = delete;

  // Serves the channel until the token is tripped; an error only when the channel cannot
  // be opened. Connections still open when it ends are closed, and their tasks finish
  // first.
  base::Error serve(const base::Context& token, const std::string& name);
  void handle(const std::shared_ptr<Conn>& c);
  // `who` matters only to "save".
  response dispatch(const request& r, const PeerIdentity& who);
  base::Error save(const Settings& s, const std::string& psk);
  // Connects with the stored settings and key.
  base::Error connectStored();
  // Stop, wait for the old connection to end, connect again; failures are logged.
  void restart();
  // Ends restarts: a waiting one gives up without connecting, and none starts any more.
  // Returns when every restart task has finished.
  void shutdown();
  // Restart tasks not yet reaped (finished ones are reaped when the next one starts).
  size_t restartTasks();
  // Streams currently registered.
  size_t subscribers();
  // The status stream of one subscriber.
  void stream(Conn& c);
  // Offers a status to every subscriber without waiting; the manager's observer.
  void broadcast(const Status& s);

  // Changes the service's registered start type (automatic when enabled). The service
  // host supplies it; by default nothing is changed.
  std::function<base::Error(bool enable)> setStartType;

  base::log::Logger log;
  Manager& mgr;

 private:
  void startRestart();

  struct subscriber {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Status> queue;  // at most kSubscriberQueue
    bool closed = false;
    std::string peer;
  };

  ControllerTimes times_;

  // Held through a whole save, so that of two first saves only one becomes the owner.
  // Nothing else takes it, so the logging and the start-type change under it cannot come
  // back to wait for it.
  std::mutex saveMu_;

  // Lock order: mu, then a subscriber's m. Neither is held while writing to a client.
  std::mutex mu;
  std::set<std::shared_ptr<subscriber>> subs;

  struct restartTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  std::mutex tasksMu_;  // guards restarts_
  std::vector<restartTask> restarts_;
  // Tripped by shutdown; a restart's wait observes it.
  base::Context closing_;
  base::CancelFunc close_;
};

}  // namespace kestrune::app
