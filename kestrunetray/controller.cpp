#include "kestrunetray/controller.h"

#include <atomic>

#include "kestrunetray/config.h"
#include "kestrunetray/i18n.h"

namespace kestrune::app {

namespace {

response statusMessage(const Status& s) {
  return response{.OK = true, .Status = statusDTO{s.state, s.detail}};
}

response failure(const base::Error& e) { return response{.OK = false, .Error = e.message()}; }

// Tracks the connection tasks of one serve call so that it can close them and wait.
struct ConnTasks {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> open;
  bool closing = false;

  bool add(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(m);
    if (closing) return false;
    open.insert(c);
    return true;
  }
  void done(const std::shared_ptr<Conn>& c) {
    std::lock_guard lk(m);
    open.erase(c);
    cv.notify_all();  // under m: serve may return and destroy this right after
  }
  void closeAllAndWait() {
    std::unique_lock lk(m);
    closing = true;
    for (const auto& c : open) c->Close();
    cv.wait(lk, [&] { return open.empty(); });
  }
};

}  // namespace

controller::controller(base::log::Logger logger, Manager& manager, ControllerTimes times)
    : log(std::move(logger)), mgr(manager), times_(times) {}

controller::~controller() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(restarts_);
  }
  // jthreads join here.
}

base::Error controller::serve(const base::Context& token, const std::string& name) {
  auto listener = listenPipe(name);
  if (!listener) return listener.error();
  std::shared_ptr<Listener> l = std::move(*listener);
  base::Registration closeOnDone = token.OnDone([l] { l->Close(); });
  ConnTasks tasks;
  base::Error err;
  for (;;) {
    auto c = l->Accept();
    if (!c) {
      if (!token.Done()) err = c.error();
      break;
    }
    std::shared_ptr<Conn> conn = *c;
    if (!tasks.add(conn)) {
      conn->Close();
      break;
    }
    std::thread([this, conn, &tasks] {
      handle(conn);
      tasks.done(conn);
    }).detach();
  }
  l->Close();
  tasks.closeAllAndWait();
  return err;
}

void controller::handle(const std::shared_ptr<Conn>& c) {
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
  c->SetReadDeadline(std::nullopt);
  if (req.Op == "subscribe") {
    stream(*c);
  } else {
    (void)c->Write(encodeResponse(dispatch(req)));
  }
  c->Close();
}

response controller::dispatch(const request& r) {
  if (r.Op == "save") {
    if (!r.Settings) return failure(base::Error::New("settings missing"));
    if (base::Error e = save(*r.Settings, r.PSK)) return failure(e);
    if (r.Reconnect) {
      std::lock_guard lk(tasksMu_);
      restarts_.emplace_back([this] { restart(); });
    }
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

base::Error controller::save(const Settings& s, const std::string& psk) {
  if (base::Error e = s.Validate()) return e;
  if (psk.empty() && !hasPSK()) return base::Error::New(std::string(tr("msg.pskMissing")));
  if (!psk.empty()) {
    if (base::Error e = savePSK(psk)) return e;
  }
  if (base::Error e = saveSettings(s)) return e;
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
  if (!psk) return psk.error();
  if (mgr.Active()) return base::Error::New(std::string(tr("status.alreadyRunning")));
  return mgr.connect(settings, std::move(*psk));
}

void controller::restart() {
  mgr.stop();
  mgr.WaitIdle(times_.restartWait);
  if (base::Error e = connectStored()) log.Warn("Could not reconnect", {{"err", e}});
}

void controller::stream(Conn& c) {
  auto sub = std::make_shared<subscriber>();
  {
    std::lock_guard lk(mu);
    subs.insert(sub);
  }
  // The client sends nothing after its request; its end closing (or failing) ends the stream.
  std::jthread reader([&c, sub] {
    char buf[512];
    for (;;) {
      auto n = c.Read(buf);
      if (!n || *n == 0) break;
    }
    std::lock_guard lk(sub->m);
    sub->closed = true;
    sub->cv.notify_all();
  });
  if (!c.Write(encodeResponse(statusMessage(mgr.Status())))) {
    for (;;) {
      Status next;
      {
        std::unique_lock lk(sub->m);
        sub->cv.wait(lk, [&] { return sub->closed || !sub->queue.empty(); });
        if (sub->closed) break;
        next = std::move(sub->queue.front());
        sub->queue.erase(sub->queue.begin());
      }
      if (c.Write(encodeResponse(statusMessage(next)))) break;
    }
  }
  {
    std::lock_guard lk(mu);
    subs.erase(sub);
  }
  c.Close();  // wakes the reader task, which is joined on the way out
}

void controller::broadcast(const Status& s) {
  std::lock_guard lk(mu);
  for (const auto& sub : subs) {
    std::lock_guard qlk(sub->m);
    if (sub->queue.size() >= kSubscriberQueue) continue;  // full: this subscriber misses it
    sub->queue.push_back(s);
    sub->cv.notify_all();
  }
}

}  // namespace kestrune::app
