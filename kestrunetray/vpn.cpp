/*
 * Keeps one connection going: connect starts a thread in which `run` calls runSession again and
 * again, publishing statuses and pausing between failures, until its token is cancelled. `cancel`
 * also marks that a task exists; `mu` guards it together with the status, closed_ and task_, and
 * is released before onChange is called. stop only signals the task, which then publishes the
 * final status itself; WaitIdle polls for its end, and the destructor or the next connect joins
 * the thread.
 */
#include "kestrunetray/vpn.h"

#include <system_error>

#include "base/duration.h"
#include "kestrunetray/i18n.h"

namespace kestrune::app {

using namespace std::chrono_literals;

namespace {
constexpr std::chrono::seconds kFirstPause = 5s;
constexpr std::chrono::seconds kDoubleBelow = 120s;
constexpr std::chrono::milliseconds kIdlePoll = 100ms;
}  // namespace

std::string Label(State s) {
  switch (s) {
    case State::Connecting: return std::string(tr("state.connecting"));
    case State::Connected: return std::string(tr("state.connected"));
    case State::Reconnecting: return std::string(tr("state.reconnecting"));
    case State::Failed: return std::string(tr("state.failed"));
    default: return std::string(tr("state.disconnected"));
  }
}

bool Active(State s) { return s == State::Connecting || s == State::Connected || s == State::Reconnecting; }

std::string Status::Text() const {
  if (detail.empty()) return Label(state);
  return Label(state) + ": " + detail;
}

Manager::Manager(base::log::Logger logger)
    : log(std::move(logger)),
      pause([](const base::Context& ctx, std::chrono::nanoseconds d) { return ctx.WaitFor(d); }) {}

Manager::~Manager() {
  // A local, so that the join happens with mu released: the task still needs mu to publish its
  // final status and to clear `cancel`.
  std::jthread t;
  base::CancelFunc c;
  {
    std::lock_guard lk(mu);
    c = cancel;
    t = std::move(task_);
  }
  if (c) c();
  // t joins here, after the task has published its final status.
}

app::Status Manager::Status() const {
  std::lock_guard lk(mu);
  return status;
}

bool Manager::Active() const {
  std::lock_guard lk(mu);
  return static_cast<bool>(cancel);
}

void Manager::WaitIdle(std::chrono::nanoseconds limit) const {
  auto deadline = base::Clock::now() + limit;
  while (Active() && base::Clock::now() < deadline) {
    // The last sleep is cut to the time left. If the deadline passes after the loop's check, the
    // remainder is negative and sleep_for returns at once.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(kIdlePoll, deadline - base::Clock::now()));
  }
}

void Manager::set(app::Status s) {
  {
    std::lock_guard lk(mu);
    status = s;
  }
  // Called without the lock, so the observer may call Status, which locks mu itself.
  if (onChange) onChange(s);
}

base::Error Manager::connect(Settings settings, std::string psk) {
  std::jthread previous;
  {
    std::lock_guard lk(mu);
    // close sets this flag under the same lock: a connect that comes first has its task cancelled
    // by close, and a later one is refused here.
    if (closed_) return base::Error::New("connection manager closed");
    if (cancel) return base::Error::New(std::string(tr("status.alreadyRunning")));
    auto [ctx, cancelFn] = base::WithCancel(base::Context());
    // The previous task has cleared `cancel` as its last step; it is only joined here.
    previous = std::move(task_);
    try {
      task_ = std::jthread([this, ctx, settings = std::move(settings), psk = std::move(psk)] {
        run(ctx, settings, psk);
        std::lock_guard lk2(mu);
        cancel = base::CancelFunc();
      });
    } catch (const std::system_error& e) {
      return base::Errorf("start connection task: {}", e.what());
    }
    // Still under mu: a task that ends at once must wait for the lock before clearing `cancel`, so
    // it cannot do so before this line has set it.
    cancel = cancelFn;
  }
  return {};
}

void Manager::close() {
  {
    std::lock_guard lk(mu);
    closed_ = true;
  }
  stop();
}

void Manager::stop(base::Error cause) {
  base::CancelFunc c;
  {
    std::lock_guard lk(mu);
    c = cancel;
  }
  if (c) {
    c(std::move(cause));
    return;
  }
  set(stoppedStatus(cause));
}

app::Status Manager::stoppedStatus(const base::Error& cause) {
  // A stop without a cause, or with plain cancellation, reads as Disconnected; another cause is
  // shown to the user as a failure.
  if (cause && !cause.Same(base::ErrCanceled)) return {State::Failed, cause.message()};
  return {State::Disconnected, ""};
}

void Manager::run(const base::Context& token, const Settings& settings, const std::string& psk) {
  int attempt = 1;
  std::chrono::nanoseconds wait = kFirstPause;
  for (;;) {
    set({State::Connecting, trf("status.attempt", attempt)});
    auto [established, err] = runSession ? runSession(token, settings, psk)
                                         : std::pair<bool, base::Error>{false, base::Error::New("no session function")};
    // Comes before any look at err, because a session that fails while being stopped must end the
    // task and not be retried.
    if (token.Done()) {
      set(stoppedStatus(token.Cause()));
      return;
    }
    if (errors::Is(err, dataplane::ErrNetworkChanged)) {
      // The old path is gone for good: waiting would only make the user wait.
      log.Warn("VPN session ended: the network changed", {{"err", err}});
      set({State::Reconnecting, std::string(tr("status.networkChanged"))});
      wait = kFirstPause;
      attempt++;
      continue;
    }
    std::string reason;
    if (err) {
      log.Error("VPN session ended", {{"err", err}});
      reason = err.message();
    } else {
      reason = std::string(tr("status.lost"));
    }
    // A tunnel that came up starts the pauses afresh: if it drops after a 40 s wait, the next
    // retry is in 5 s.
    if (established) wait = kFirstPause;
    auto whole = std::chrono::round<std::chrono::seconds>(wait);
    set({State::Reconnecting, trf("status.retryIn", reason, base::FormatDuration(whole))});
    if (pause(token, wait)) {
      set(stoppedStatus(token.Cause()));
      return;
    }
    attempt++;
    // Doubles until the value is no longer below 120 s: 5, 10, 20, 40, 80, 160, and then 160 each
    // time.
    if (wait < kDoubleBelow) wait *= 2;
  }
}

}  // namespace kestrune::app
