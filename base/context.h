// Cancellation tokens. A Context is a cheap shared handle: copies observe the same state.
// It can be cancelled with an optional cause, may carry a deadline, passes cancellation to
// its children, and lets a blocked operation register a wake-up that runs when it is done.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kestrune::base {

using Clock = std::chrono::steady_clock;

// Err() of a context cancelled by its owner, and the cause reported when none was given.
extern const Error ErrCanceled;
// Err() and cause of a context whose deadline passed.
extern const Error ErrDeadlineExceeded;

class Context;

// Unregisters a wake-up when destroyed or stopped, unless it already ran. When the wake-up
// is running on another thread, waits for it to finish: after Stop, nothing it captured is
// used any more.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Stop(); }
  // True when the callback was removed before it ran.
  bool Stop();

 private:
  friend class Context;
  std::shared_ptr<void> state_;
  uint64_t id_ = 0;
};

class CancelFunc;

class Context {
 public:
  // The background context: never done, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // Empty while running; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // The cause given to the cancel function; Err() when none was given.
  Error Cause() const;
  bool Done() const;
  std::optional<Clock::time_point> Deadline() const;

  // Waits until done or `d` has passed; true when done.
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once when the context is done (on the cancelling thread), or at once on this
  // thread when it already is. The background context never runs it.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Trips its context with an optional cause. Calling it more than once is harmless.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = {}) const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit CancelFunc(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

// Sleeps for d unless ctx is done first; returns ctx.Err() in that case.
Error Sleep(const Context& ctx, Clock::duration d);

}  // namespace kestrune::base
