/*
 * Serves the control channel: accepts local connections, reads one request from each and answers
 * it, or keeps the connection open as a stream of status changes. serve runs the accept loop and
 * gives each connection a thread, which goes through handle to dispatch or stream. Reconnecting
 * after a save runs on a separate task, so the reply does not wait for it. Several locks split the
 * shared state: one for saves, one for restart tasks, one for the subscriber set and one inside
 * each subscriber for its queue. Shutdown cancels first and joins afterwards.
 */
#include "kestrunetray/controller.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>

#include "kestrunetray/config.h"
#include "kestrunetray/i18n.h"

namespace kestrune::app {

namespace {

response statusMessage(const Status& s) {
  return response{.OK = true, .Status = statusDTO{s.state, s.detail}};
}

response failure(const base::Error& e) { return response{.OK = false, .Error = e.message()}; }

// Upper end for the pause between failed accepts, which doubles each time: starting at 300 ms it
// would go 300, 600, then 1000 ms.
constexpr std::chrono::nanoseconds kMaxAcceptPause = std::chrono::seconds(1);
constexpr std::chrono::milliseconds kRestartPoll{100};

// Turns a connection away without waiting for it: one reply if it fits into the socket
// at once, then the end.
void refuse(Conn& c, const std::string& why) {
  c.SetWriteDeadline(base::Clock::now());
  (void)c.Write(encodeResponse(failure(base::Error::New(why))));
  c.Close();
}

// Tracks the connection tasks of one serve call so that it can close them and wait.
struct ConnTasks {
  // Full turns away one client and the loop goes on; Closing means no connection may be added any
  // more.
  enum class Added { Yes, Full, Closing };

  std::mutex m;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> open;
  // Connections per peer, kept in step with the open set under the same lock. Entries that reach
  // zero are erased, so the map does not grow with every user ever seen.
  std::map<std::string, size_t> perUser;
  bool closing = false;

  Added add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(m);
    if (closing) return Added::Closing;
    // The look-up creates a zero entry for a new peer. If the connection is then refused because
    // the total is used up, that entry is removed again.
    size_t& mine = perUser[c->Peer()];
    if (open.size() >= kMaxConnections || mine >= kMaxConnectionsPerUser) {
      if (mine == 0) perUser.erase(c->Peer());
      return Added::Full;
    }
    mine++;
    open.insert(c);
    return Added::Yes;
  }
  void done(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(m);
    // Only a connection still in the set is counted down, so calling this twice for one connection
    // does no harm.
    if (open.erase(c) != 0) {
      auto it = perUser.find(c->Peer());
      if (it != perUser.end() && --it->second == 0) perUser.erase(it);
    }
    cv.notify_all();  // under m: serve may return and destroy this right after
  }
  void closeAllAndWait() {
    std::unique_lock lk(m);
    closing = true;
    for (const auto& c : open) c->Close();
    // Waiting gives up the lock, which lets the connection threads get into done and empty the
    // set.
    cv.wait(lk, [&] { return open.empty(); });
  }
};

}  // namespace

// No value for owner means it could not be read, and an empty one that nobody owns the settings
// yet. An administrator may save in either case; a known user may claim unowned settings or change
// their own; a caller without a name is refused.
bool maySave(const PeerIdentity& who, std::optional<std::string_view> owner) {
  if (who.admin) return true;
  if (who.user.empty() || !owner) return false;
  return owner->empty() || *owner == who.user;
}

controller::controller(base::log::Logger logger, Manager& manager, ControllerTimes times)
    : log(std::move(logger)), mgr(manager), times_(times) {
  std::tie(closing_, close_) = base::WithCancel(base::Context());
}

controller::~controller() { shutdown(); }

// Cancelling comes first so that waiting restarts give up early. The list is emptied under the
// lock but joined outside it; startRestart checks for cancellation under the same lock, so no task
// can be added after the swap.
void controller::shutdown() {
  close_();
  std::vector<restartTask> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(restarts_);
  }
  // jthreads join here.
}

// Finished tasks still count until the next startRestart clears them out.
size_t controller::restartTasks() {
  std::lock_guard lk(tasksMu_);
  return restarts_.size();
}

size_t controller::subscribers() {
  std::lock_guard lk(mu);
  return subs.size();
}

base::Error controller::serve(const base::Context& token, const std::string& name) {
  auto listener = listenPipe(name);
  if (!listener) return listener.error();
  std::shared_ptr<Listener> l = std::move(*listener);
  // Accept blocks without looking at the token, so closing the listener is what wakes it when the
  // token is done.
  base::Registration closeOnDone = token.OnDone([l] { l->Close(); });
  ConnTasks tasks;
  base::Error err;
  std::chrono::nanoseconds pause = times_.acceptPause;
  while (!token.Done()) {
    auto c = l->Accept();
    if (!c) {
      if (token.Done()) break;
      // The listener was closed although no stop was asked for; retrying could not succeed, so the
      // loop ends and the caller gets the error.
      if (c.error().Same(ErrPipeClosed)) {
        err = c.error();
        break;
      }
      // Out of descriptors or memory, typically: the channel stays, and the clients that
      // wait get their turn once resources are back.
      log.Warn("Control channel could not accept a connection", {{"err", c.error()}});
      if (token.WaitFor(pause)) break;
      pause = std::min(pause * 2, kMaxAcceptPause);
      continue;
    }
    pause = times_.acceptPause;
    std::shared_ptr<Conn> conn = *c;
    ConnTasks::Added added = tasks.add(conn);
    if (added == ConnTasks::Added::Closing) {
      conn->Close();
      break;
    }
    if (added == ConnTasks::Added::Full) {
      refuse(*conn, "too many connections");
      continue;
    }
    try {
      // The thread is detached yet uses tasks by reference. That holds because serve does not
      // return before closeAllAndWait has seen every connection reported done; the shared pointer
      // keeps the connection itself alive.
      std::thread([this, conn, &tasks] {
        handle(conn);
        tasks.done(conn);
      }).detach();
    } catch (const std::system_error& e) {
      log.Warn("Could not serve a control connection", {{"err", e.what()}});
      conn->Close();
      // No thread exists to report this connection as done, and serve would otherwise wait for it
      // forever.
      tasks.done(conn);
    }
  }
  // New clients are shut out first, then the open connections are closed and waited for.
  l->Close();
  tasks.closeAllAndWait();
  return err;
}

void controller::handle(const std::shared_ptr<Conn>& c) {
  // One deadline, set once for the whole request, so a client sending single octets slowly cannot
  // stretch it.
  c->SetReadDeadline(base::Clock::now() + times_.requestLimit);
  MessageReader reader(*c, kClientReadBuffer, kMaxRequest);
  auto msg = reader.Next();
  request req;
  // Malformed, oversized, late or cut off: no reply. The reason is not logged, since the
  // decoder may quote the input and the input may hold a key.
  if (!msg || decodeRequest(*msg, req)) {
    c->Close();
    return;
  }
  // Lifted again because a subscriber may stay silent for as long as it listens.
  c->SetReadDeadline(std::nullopt);
  if (req.Op == "subscribe") {
    stream(*c);
  } else {
    // Only a save needs to know who asks, and the answer may take a look-up in the user
    // database.
    PeerIdentity who = req.Op == "save" ? c->Identify() : PeerIdentity{};
    (void)c->Write(encodeResponse(dispatch(req, who)));
  }
  c->Close();
}

response controller::dispatch(const request& r, const PeerIdentity& who) {
  if (r.Op == "save") {
    if (!r.Settings) return failure(base::Error::New("settings missing"));
    {
      // Held from reading the owner to recording a new one. Otherwise two users could both find
      // the settings unowned and both save.
      std::lock_guard lk(saveMu_);
      auto owner = loadOwner();
      std::optional<std::string_view> recorded;
      if (owner) {
        // Only a view into owner, which therefore has to live until the last use of recorded
        // below.
        recorded = *owner;
      } else {
        log.Warn("Could not read the owner of the settings", {{"err", owner.error()}});
      }
      if (!maySave(who, recorded)) {
        log.Warn("Refused a settings change by a user who does not own them", {{"user", who.user}});
        return failure(base::Error::New(std::string(tr("msg.notOwner"))));
      }
      if (base::Error e = save(*r.Settings, r.PSK)) return failure(e);
      // Ownership is recorded once, on the first save with a known user. An administrator saving
      // settings that belong to someone else leaves the owner as it is.
      if (recorded && recorded->empty() && !who.user.empty()) {
        if (base::Error e = saveOwner(who.user)) return failure(e);
        log.Info("The settings now belong to the account that saved them", {{"user", who.user}});
      }
    }
    // Started after the save lock is released; success here means the settings were stored, not
    // that the connection is up again.
    if (r.Reconnect) startRestart();
    return response{.OK = true};
  }
  if (r.Op == "state") {
    auto [settings, err] = loadSettings();
    if (err) return failure(err);
    Status st = mgr.Status();
    return response{.OK = true, .Status = statusDTO{st.state, st.detail}, .Settings = settings, .HasPSK = hasPSK()};
  }
  if (r.Op == "connect") {
    if (base::Error e = connectStored()) return failure(e);
    return response{.OK = true};
  }
  if (r.Op == "disconnect") {
    mgr.stop();
    return response{.OK = true};
  }
  return failure(base::Error::New("unknown op " + r.Op));
}

void controller::startRestart() {
  std::string failed;
  {
    std::lock_guard lk(tasksMu_);
    if (closing_.Done()) return;
    // Erasing a finished task joins its thread, which is quick since the flag is set as its last
    // step.
    std::erase_if(restarts_, [](const restartTask& t) { return t.done->load(); });  // joins them
    // Shared between the thread and the list entry, so neither depends on the other still being
    // there.
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::jthread t([this, done] {
        restart();
        *done = true;
      });
      restarts_.push_back(restartTask{std::move(t), done});
    } catch (const std::system_error& e) {
      failed = e.what();
    }
  }
  if (!failed.empty()) log.Warn("Could not reconnect", {{"err", failed}});
}

base::Error controller::save(const Settings& given, const std::string& psk) {
  // What passed the check is what is stored: a pasted value keeps no blanks.
  const Settings s = given.Trimmed();
  // Nothing is written until the settings have passed and a key is known to exist or was given. An
  // empty psk keeps the stored one.
  if (base::Error e = s.Validate()) return e;
  if (psk.empty() && !hasPSK()) return base::Error::New(std::string(tr("msg.pskMissing")));
  if (!psk.empty()) {
    if (base::Error e = savePSK(psk)) return e;
  }
  if (base::Error e = saveSettings(s)) return e;
  // The hook is optional, and its failure is only logged: the settings are already stored, so the
  // save still counts as done.
  if (setStartType) {
    if (base::Error e = setStartType(s.StartWithWindows)) {
      log.Warn("Could not change the service start type", {{"err", e}});
    }
  }
  log.Info(tr("status.settingsSaved"));
  return {};
}

base::Error controller::connectStored() {
  auto [settings, err] = loadSettings();
  if (err) return err;
  if (base::Error e = settings.Validate()) return e;
  auto psk = loadPSK();
  if (!psk) {
    // The user reads one sentence; why the stored key could not be used goes to the log.
    if (base::Error cause = errors::Unwrap(psk.error())) {
      log.Warn("Could not read the stored pre-shared key", {{"err", cause}});
    }
    return psk.error();
  }
  if (mgr.Active()) return base::Error::New(std::string(tr("status.alreadyRunning")));
  return mgr.connect(settings, std::move(*psk));
}

void controller::restart() {
  if (closing_.Done()) return;
  mgr.stop();
  // If the old connection has not ended by then, the loop gives up and connectStored still runs;
  // it returns the already-running error, which is logged.
  auto deadline = base::Clock::now() + times_.restartWait;
  while (mgr.Active()) {
    auto left = deadline - base::Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) break;
    // Sleeps for at most one poll step and never past the deadline; a cancel ends the wait at
    // once.
    if (closing_.WaitFor(std::min<std::chrono::nanoseconds>(left, kRestartPoll))) break;
  }
  // A controller that is shutting down starts nothing new.
  if (closing_.Done()) return;
  if (base::Error e = connectStored()) log.Warn("Could not reconnect", {{"err", e}});
}

void controller::stream(Conn& c) {
  auto sub = std::make_shared<subscriber>();
  sub->peer = c.Peer();
  bool full = false;
  {
    std::lock_guard lk(mu);
    // Counting and inserting happen under one lock, so two streams cannot both take the last free
    // place.
    size_t mine = std::count_if(subs.begin(), subs.end(), [&](const auto& s) { return s->peer == sub->peer; });
    full = subs.size() >= kMaxSubscribers || mine >= kMaxSubscribersPerUser;
    if (!full) subs.insert(sub);
  }
  if (full) {
    refuse(c, "too many subscribers");
    return;
  }
  auto unsubscribe = [&] {
    std::lock_guard lk(mu);
    subs.erase(sub);
  };
  // The client sends nothing after its request; its end closing (or failing) ends the stream.
  std::jthread reader;
  try {
    // Uses the connection by reference, so this thread must end before stream returns; the
    // jthread's destructor sees to that.
    reader = std::jthread([&c, sub] {
      char buf[512];
      for (;;) {
        auto n = c.Read(buf);
        if (!n || *n == 0) break;
      }
      // Set under the queue's lock, so the writer cannot miss the wake-up between testing its
      // condition and going to sleep.
      std::lock_guard lk(sub->m);
      sub->closed = true;
      sub->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    log.Warn("Could not serve a control connection", {{"err", e.what()}});
    unsubscribe();
    return;
  }
  // The subscriber is registered before the current status is read, so a change in between is
  // queued rather than lost; the client may see the same status twice.
  if (!c.Write(encodeResponse(statusMessage(mgr.Status())))) {
    for (;;) {
      Status next;
      {
        std::unique_lock lk(sub->m);
        sub->cv.wait(lk, [&] { return sub->closed || !sub->queue.empty(); });
        // A closed stream ends at once, even with statuses still queued, as nobody is left to read
        // them.
        if (sub->closed) break;
        // Taken off the queue under the lock but written outside it, so a slow client does not
        // hold up broadcast.
        next = std::move(sub->queue.front());
        sub->queue.erase(sub->queue.begin());
      }
      if (c.Write(encodeResponse(statusMessage(next)))) break;
    }
  }
  unsubscribe();
  c.Close();  // wakes the reader task, which is joined on the way out
}

void controller::broadcast(const Status& s) {
  // Locks the set first and then each queue. Code that holds a queue lock must not ask for the set
  // lock, or the two could block each other; stream takes them one at a time.
  std::lock_guard lk(mu);
  for (const auto& sub : subs) {
    std::lock_guard qlk(sub->m);
    if (sub->queue.size() >= kSubscriberQueue) continue;  // full: this subscriber misses it
    sub->queue.push_back(s);
    sub->cv.notify_all();
  }
}

}  // namespace kestrune::app
