#include "base/context.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace kestrune::base {

const Error ErrCanceled = Error::New("context canceled");
const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // The callback cancel is running now (0: none) and on which thread: Stop waits for it.
  uint64_t running = 0;
  std::thread::id runner;
  std::vector<std::weak_ptr<State>> children;

  void cancel(const Error& e, const Error& c);
};

void Context::State::cancel(const Error& e, const Error& c) {
  std::vector<std::weak_ptr<State>> kids;
  {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    err = e;
    cause = c ? c : e;
    kids.swap(children);
  }
  cv.notify_all();
  // One at a time, each taken out under the lock: a callback stopped before its turn never
  // runs, and Stop during its run returns only after it (its captures may go right after).
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (callbacks.empty()) break;
      auto it = callbacks.begin();
      running = it->first;
      runner = std::this_thread::get_id();
      fn = std::move(it->second);
      callbacks.erase(it);
    }
    fn();
    fn = nullptr;  // its captures go before Stop may return
    {
      std::lock_guard lk(mu);
      running = 0;
    }
    cv.notify_all();
  }
  for (auto& w : kids) {
    if (auto k = w.lock()) k->cancel(err, cause);
  }
}

namespace {

// One thread serves every deadline of the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }
  void schedule(Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      q_.push(Entry{at, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<Context::State> s;
    bool operator>(const Entry& o) const { return at > o.at; }
  };
  DeadlineTimer()
      : th_([this](std::stop_token st) { loop(st); }) {}
  ~DeadlineTimer() {
    th_.request_stop();
    cv_.notify_all();
  }
  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (q_.empty()) {
        cv_.wait(lk, st, [&] { return !q_.empty(); });
        continue;
      }
      auto at = q_.top().at;
      if (Clock::now() < at) {
        cv_.wait_until(lk, st, at, [&] { return !q_.empty() && q_.top().at < at; });
        continue;
      }
      auto w = q_.top().s;
      q_.pop();
      lk.unlock();
      if (auto s = w.lock()) s->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> q_;
  std::jthread th_;
};

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  if (parent.s_) {
    std::unique_lock lk(parent.s_->mu);
    s->deadline = parent.s_->deadline;
    if (parent.s_->done) {
      Error e = parent.s_->err, c = parent.s_->cause;
      lk.unlock();
      s->cancel(e, c);
    } else {
      std::erase_if(parent.s_->children, [](const auto& w) { return w.expired(); });
      parent.s_->children.push_back(s);
    }
  }
  return {Context(s), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  auto& s = ctx.s_;
  bool expired = false;
  {
    std::lock_guard lk(s->mu);
    if (!s->deadline || deadline < *s->deadline) s->deadline = deadline;
    expired = Clock::now() >= *s->deadline;
  }
  if (expired) {
    s->cancel(ErrDeadlineExceeded, ErrDeadlineExceeded);
  } else {
    DeadlineTimer::get().schedule(deadline, s);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

void CancelFunc::operator()(Error cause) const {
  if (s_) s_->cancel(ErrCanceled, cause);
}

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Error Context::Cause() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->cause;
}

bool Context::Done() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->done;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::WaitUntil(Clock::time_point t) const {
  if (!s_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, t, [&] { return s_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!s_) return r;
  {
    std::unique_lock lk(s_->mu);
    if (!s_->done) {
      r.id_ = s_->nextId++;
      s_->callbacks.emplace(r.id_, std::move(fn));
      r.state_ = s_;
      return r;
    }
  }
  fn();
  return r;
}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Stop();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

bool Registration::Stop() {
  if (!state_) return false;
  auto s = std::static_pointer_cast<Context::State>(state_);
  state_.reset();
  std::unique_lock lk(s->mu);
  bool removed = s->callbacks.erase(id_) > 0;
  // Running on another thread: wait for it. From inside the callback itself: don't.
  if (!removed && s->running == id_ && s->runner != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->running != id_; });
  }
  id_ = 0;
  return removed;
}

Error Sleep(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return {};
}

}  // namespace kestrune::base
