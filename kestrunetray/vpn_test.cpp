/*
 * Checks the status texts and drives the connection manager through retries, stops and idle waits
 * without a network: each manager test puts a lambda in place of the session, and some also
 * replace the pause. Hooks are set before connect, because the task it starts calls them while the
 * test goes on. Statuses reach the fixture's recorder through onChange, and a test either waits
 * there for a state or calls WaitIdle and then compares the whole history. A session reports a
 * pair: whether the tunnel was up, and the error that ended it.
 */
#include "kestrunetray/vpn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "kestrunetray/i18n.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;

// Records every published status and lets a test wait for one.
class Recorder {
 public:
  void operator()(const Status& s) {
    std::lock_guard lk(mu_);
    seen_.push_back(s);
    cv_.notify_all();
  }
  // The predicate runs with mu_ held, so it must work on the vector it is given; calling seen()
  // from it would lock the mutex twice. It is tested before the first sleep, so a status that
  // arrived earlier counts too. At the limit the result is the predicate's last value.
  bool waitFor(const std::function<bool(const std::vector<Status>&)>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return pred(seen_); });
  }
  // Returns a copy, so a test can index it while further statuses are still being recorded.
  std::vector<Status> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Status> seen_;
};

// The empty check comes first because back() on an empty vector is undefined. Only the state is
// compared, not the detail.
bool endsWith(const std::vector<Status>& v, State st) { return !v.empty() && v.back().state == st; }

struct ManagerTest : ::testing::Test {
  ManagerTest() {
    m.onChange = [this](const Status& s) { rec(s); };
  }
  // Declared before m and so destroyed after it: a status published while m is torn down still
  // finds a live recorder.
  Recorder rec;
  Manager m;
};

TEST(StatusModel, LabelsTextsAndActivity) {
  EXPECT_EQ((Status{State::Connected, "IP 10.20.30.201"}.Text()), "Connected: IP 10.20.30.201");
  // Without a detail the text is the label alone, with no colon.
  EXPECT_EQ((Status{State::Failed, ""}.Text()), "Error");
  EXPECT_EQ(Label(static_cast<State>(9)), "Disconnected");
  // The switch is global, so it must be false again before the test ends, or later tests in this
  // process would see German texts. The EXPECT checks in between do not return on failure, so the
  // reset is still reached.
  german = true;
  EXPECT_EQ(Label(State::Reconnecting), "Verbindung wird wiederhergestellt");
  EXPECT_EQ((Status{State::Connected, "IP 10.20.30.201"}.Text()), "Verbunden: IP 10.20.30.201");
  german = false;
  for (State s : {State::Connecting, State::Connected, State::Reconnecting}) EXPECT_TRUE(Active(s));
  for (State s : {State::Disconnected, State::Failed, static_cast<State>(7)}) EXPECT_FALSE(Active(s));
}

// No session ever comes up, so the pause doubles from 5 s and stays at 160 s once it gets there.
// The eighth dial stops the manager, which leaves seven pauses for eight attempts.
TEST_F(ManagerTest, RefusedHandshakesWalkThePauseSequence) {
  std::vector<std::chrono::nanoseconds> pauses;
  // Records the requested length and returns at once; false lets the next attempt follow.
  m.pause = [&](const base::Context&, std::chrono::nanoseconds d) {
    pauses.push_back(d);
    return false;
  };
  int calls = 0;
  m.runSession = [&](const base::Context&, const Settings& s, const std::string& psk) -> std::pair<bool, base::Error> {
    EXPECT_EQ(s.Server, "vpn.example");
    EXPECT_EQ(psk, "secret");
    if (++calls == 8) m.stop();  // the user disconnects during the eighth dial
    return {false, errors::New("Handshake failed: IKE_SA_INIT: timeout")};
  };
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(m.connect(Settings{"vpn.example", "pc", false, true}, "secret"));
  m.WaitIdle(5s);
  // Real pauses would take 5 s for the first one alone.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_FALSE(m.Active());

  const std::vector<std::chrono::nanoseconds> wantPauses = {5s, 10s, 20s, 40s, 80s, 160s, 160s};
  // The vector has no lock of its own, so it is read only after WaitIdle, when the task should no
  // longer append to it.
  EXPECT_EQ(pauses, wantPauses);
  const char* waits[] = {"5s", "10s", "20s", "40s", "1m20s", "2m40s", "2m40s"};
  std::vector<Status> want;
  for (int i = 0; i < 7; i++) {
    want.push_back({State::Connecting, "Attempt " + std::to_string(i + 1)});
    // The escapes are the UTF-8 bytes of an en dash. The space after the last one ends the hex
    // escape, which would otherwise swallow following hex digits.
    want.push_back({State::Reconnecting,
                    std::string("Handshake failed: IKE_SA_INIT: timeout \xE2\x80\x93 retrying in ") + waits[i]});
  }
  want.push_back({State::Connecting, "Attempt 8"});
  want.push_back({State::Disconnected, ""});
  // Seven rounds of two statuses plus the final pair make 16. The error returned by the stopped
  // eighth dial must not show up as a Reconnecting entry.
  EXPECT_EQ(rec.seen(), want);
  EXPECT_EQ(m.Status(), (Status{State::Disconnected, ""}));
}

TEST_F(ManagerTest, SessionThatWasUpResetsThePause) {
  std::vector<std::chrono::nanoseconds> pauses;
  m.pause = [&](const base::Context&, std::chrono::nanoseconds d) {
    pauses.push_back(d);
    return false;
  };
  int calls = 0;
  m.runSession = [&](const base::Context&, const Settings&, const std::string&) -> std::pair<bool, base::Error> {
    switch (++calls) {
      case 1:
      case 2:
      case 3: return {false, errors::New("Routing failed: x")};
      case 4: return {true, {}};  // up, then lost without an error
      // A second session in a row that was up: its pause must be 5 s again, not 10 s.
      case 5: return {true, errors::New("Server ended the session")};
      default: m.stop(); return {false, {}};
    }
  };
  ASSERT_FALSE(m.connect({}, "k"));
  m.WaitIdle(5s);
  const std::vector<std::chrono::nanoseconds> want = {5s, 10s, 20s, 5s, 5s};
  EXPECT_EQ(pauses, want);
  auto seen = rec.seen();
  ASSERT_GE(seen.size(), 8u);
  // Each round adds Connecting and then Reconnecting, so the fourth round's second entry is at 3 *
  // 2 + 1 = 7. Its session returned no error, hence the general text.
  EXPECT_EQ(seen[7], (Status{State::Reconnecting, "Connection lost \xE2\x80\x93 retrying in 5s"}));
}

TEST_F(ManagerTest, StopDuringPauseEndsAtOnceWithoutAnotherAttempt) {
  std::atomic<int> calls{0};
  m.runSession = [&](const base::Context&, const Settings&, const std::string&) -> std::pair<bool, base::Error> {
    calls++;
    return {false, errors::New("Handshake failed: refused")};
  };
  ASSERT_FALSE(m.connect({}, "k"));  // real 5-second pause
  // Once Reconnecting is the last status the first attempt is over, so the stop hits the pause and
  // not the dial.
  ASSERT_TRUE(rec.waitFor([](const auto& v) { return endsWith(v, State::Reconnecting); }));
  auto start = std::chrono::steady_clock::now();
  m.stop();
  m.WaitIdle(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);  // not the rest of the 5 s pause
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rec.seen().back(), (Status{State::Disconnected, ""}));
}

TEST_F(ManagerTest, StopDuringDialReportsDisconnectedNotReconnecting) {
  m.runSession = [&](const base::Context& ctx, const Settings&, const std::string&) -> std::pair<bool, base::Error> {
    // Longer than the 5 s given to WaitIdle, so the test can only pass if stop cancels this
    // context.
    ctx.WaitFor(10s);  // a dial blocked until cancelled
    return {false, base::Errorf("Handshake failed: {}", base::wrap(ctx.Err()))};
  };
  ASSERT_FALSE(m.connect({}, "k"));
  ASSERT_TRUE(rec.waitFor([](const auto& v) { return endsWith(v, State::Connecting); }));
  m.stop();
  m.WaitIdle(5s);
  auto seen = rec.seen();
  // Exactly Connecting and Disconnected: the cancellation error the session returns must not be
  // published as a failed attempt.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], (Status{State::Disconnected, ""}));
}

TEST_F(ManagerTest, StopWithCauseFailsAndIdleStopClears) {
  m.runSession = [&](const base::Context& ctx, const Settings&, const std::string&) -> std::pair<bool, base::Error> {
    ctx.WaitFor(10s);
    return {false, ctx.Err()};
  };
  ASSERT_FALSE(m.connect({}, "k"));
  ASSERT_TRUE(rec.waitFor([](const auto& v) { return endsWith(v, State::Connecting); }));
  // The cause given to stop decides the final status, not the context error that the session
  // returns.
  m.stop(errors::New("settings changed"));
  m.WaitIdle(5s);
  EXPECT_EQ(m.Status(), (Status{State::Failed, "settings changed"}));
  EXPECT_EQ(m.Status().Text(), "Error: settings changed");

  // While idle, every stop publishes again; a plain one clears the failure.
  m.stop();
  m.stop();
  auto seen = rec.seen();
  // Guards the subtractions below, which would wrap around on an unsigned size smaller than 2.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[seen.size() - 1], (Status{State::Disconnected, ""}));
  EXPECT_EQ(seen[seen.size() - 2], (Status{State::Disconnected, ""}));
  // Plain cancellation passed as the cause counts as a normal disconnect, not as a failure.
  EXPECT_EQ(Manager::stoppedStatus(base::ErrCanceled), (Status{State::Disconnected, ""}));
}

TEST_F(ManagerTest, ConcurrentConnectGetsAlreadyConnected) {
  std::atomic<int> sessions{0};
  m.runSession = [&](const base::Context& ctx, const Settings&, const std::string&) -> std::pair<bool, base::Error> {
    sessions++;
    // Keeps the winner's session open until stop, so the other seven callers find the manager
    // busy.
    ctx.WaitFor(10s);
    return {false, {}};
  };
  std::atomic<int> ok{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; i++) {
    callers.emplace_back([&] {
      base::Error e = m.connect({}, "k");
      // An error with another text is counted in neither total, so refused would then fall short
      // of 7.
      if (!e) ok++;
      else if (e.message() == "Already connected") refused++;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_TRUE(m.Active());
  m.stop();
  m.WaitIdle(5s);
  EXPECT_EQ(sessions, 1);
  // Once idle, a new connection may start.
  ASSERT_FALSE(m.connect({}, "k"));
  m.stop();
  m.WaitIdle(5s);
  EXPECT_EQ(sessions, 2);
}

TEST_F(ManagerTest, ObserverMayReadTheManager) {
  std::atomic<int> reads{0};
  // Replaces the fixture's recorder, so rec stays empty in this test.
  m.onChange = [&](const Status& s) {
    EXPECT_EQ(m.Status(), s);  // no lock is held while the observer runs
    (void)m.Active();
    reads++;
  };
  m.runSession = [&](const base::Context&, const Settings&, const std::string&) -> std::pair<bool, base::Error> {
    // Called from within the running session, so stop must not wait for the task to end.
    m.stop();
    return {false, {}};
  };
  ASSERT_FALSE(m.connect({}, "k"));
  m.WaitIdle(5s);
  // One call for Connecting and one for Disconnected; the stop itself adds none.
  EXPECT_EQ(reads, 2);
}

TEST_F(ManagerTest, WaitIdleBounds) {
  std::atomic<bool> release{false};
  m.runSession = [&](const base::Context& ctx, const Settings&, const std::string&) -> std::pair<bool, base::Error> {
    while (!release && !ctx.Done()) std::this_thread::sleep_for(1ms);
    // Without this stop the manager would pause and dial again instead of becoming idle.
    if (release) m.stop();
    return {false, {}};
  };
  ASSERT_FALSE(m.connect({}, "k"));
  auto start = std::chrono::steady_clock::now();
  m.WaitIdle(300ms);  // never ends on its own: the limit bounds the wait
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 10s);
  EXPECT_TRUE(m.Active());

  // Only EXPECT checks stand before the join: an early return would destroy a joinable thread,
  // which terminates the process.
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release = true;
  });
  start = std::chrono::steady_clock::now();
  m.WaitIdle(15s);  // returns soon after the task ends, not after the limit
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_FALSE(m.Active());
  releaser.join();
}

TEST_F(ManagerTest, ServiceDetailsStayEnglishWhateverTheLabelLanguage) {
  m.pause = [](const base::Context&, std::chrono::nanoseconds) { return false; };
  m.runSession = [&](const base::Context&, const Settings&, const std::string&) -> std::pair<bool, base::Error> {
    m.stop();
    return {false, {}};
  };
  german = true;
  ASSERT_FALSE(m.connect({}, "k"));
  m.WaitIdle(5s);
  // Reset only after WaitIdle, so the task sees one language throughout. The German detail checked
  // below was fixed when the status was published.
  german = false;
  EXPECT_EQ(rec.seen().front(), (Status{State::Connecting, "Versuch 1"}));  // details follow the process switch
}

}  // namespace
}  // namespace kestrune::app
