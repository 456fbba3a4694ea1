// The control channel over a real Unix socket in a temporary folder.
#include "kestrunetray/controller.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/file.h"
#include "kestrunetray/config.h"
#include "kestrunetray/i18n.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/shell.h"
#include "kestrunetray/testutil.h"
#include "kestrunetray/toolkit_fake.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopedFolders;
using testing::TempDir;

// TearDown searches the whole log for this text, so it has to be distinctive enough not to turn up
// in a log line by chance.
constexpr const char* kKey = "s3cret-pre-shared-key";
// The values carry no blanks around them, so they equal what the service stores after trimming.
// startWithWindows is true, which is why SaveStoresSettingsAndKey expects exactly one start-type
// call with true.
const Settings kGood{"vpn.example.org", "pc-1", false, true};

// Dereferences the lookup without a check, so it may be called only where the folder can be
// determined. Tests use it to read, damage or replace the service's files directly, past the
// channel.
std::filesystem::path serviceDataDir() { return *knownDir("ProgramData", "Kestrune"); }

// Sessions that stay up until cancelled, recording what they were given. With `slowEnd`
// a cancelled session keeps running (a revert that takes its time) until released.
struct FakeSessions {
  // Guards the fields below, which session threads and the test share. slowEnd is the exception:
  // tests set it before the first connect, while no session is reading it.
  std::mutex m;
  std::condition_variable cv;
  // started and cancelled only ever grow, while running falls again when a session ends.
  // waitStarted(2) therefore means the second session overall, not two at the same time.
  int started = 0;
  int cancelled = 0;
  int running = 0;
  bool slowEnd = false;
  bool released = false;
  Settings settings;
  std::string psk;

  // The returned function captures this object, so it must outlive every session. In the fixture
  // it is declared ahead of the manager and is therefore destroyed after it.
  Manager::SessionFunc fn() {
    return [this](const base::Context& ctx, const Settings& s, const std::string& k) {
      {
        std::lock_guard lk(m);
        started++;
        running++;
        settings = s;
        psk = k;
        cv.notify_all();
      }
      // The wait runs without the lock; holding it here would block waitStarted, release and any
      // second session. Cancelling ctx ends the wait early, and the hour is only a bound no test
      // reaches.
      ctx.WaitFor(1h);
      std::unique_lock lk(m);
      // Counted before the slowEnd wait, so a test can see that the cancellation arrived while the
      // session is still running.
      cancelled++;
      cv.notify_all();
      // Waiting on cv gives up m, so release can take it. The predicate also covers a release that
      // came before the cancellation: the session then does not wait at all.
      if (slowEnd) cv.wait(lk, [&] { return released; });
      running--;
      cv.notify_all();
      return std::pair<bool, base::Error>{true, {}};
    };
  }
  bool waitStarted(int n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return started >= n; });
  }
  bool waitCancelled(int n, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] { return cancelled >= n; });
  }
  // The flag is never reset, so sessions cancelled later end at once too. TearDown relies on this
  // to free whatever a slowEnd test left running.
  void release() {
    std::lock_guard lk(m);
    released = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard lk(m);
    return started;
  }
  int runningNow() {
    std::lock_guard lk(m);
    return running;
  }
};

// Polls `cond` until it holds or the generous limit passes.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  // The condition is tested before the deadline, so it is evaluated at least once even with a
  // limit of zero. It runs on the caller's thread about every 5 ms and must take whatever locks it
  // needs itself.
  auto deadline = base::Clock::now() + limit;
  while (!cond()) {
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Collects statuses from a subscription and lets the test wait for one.
struct StatusLog {
  std::mutex m;
  std::condition_variable cv;
  // The whole history is kept, so waitFor also finds a status that arrived before it was called.
  // To prove that a repeated status came again, compare the size instead, as
  // DisconnectStopsAndRepublishesWhenIdle does.
  std::vector<std::pair<State, std::string>> seen;

  // Called on the subscription's thread. The log has to be declared before the thread that streams
  // into it, so that the thread is joined first when the test ends.
  OnStatus fn() {
    return [this](State s, const std::string& d) {
      std::lock_guard lk(m);
      seen.emplace_back(s, d);
      cv.notify_all();
    };
  }
  bool waitFor(State s, const std::string& detail, std::chrono::milliseconds limit = 3s) {
    std::unique_lock lk(m);
    return cv.wait_for(lk, limit, [&] {
      for (const auto& e : seen)
        if (e.first == s && e.second == detail) return true;
      return false;
    });
  }
  size_t size() {
    std::lock_guard lk(m);
    return seen.size();
  }
};

// Runs a real controller on a socket in a thread of its own, with a real Manager whose sessions
// are faked. Requests travel from send or raw through the socket to the controller and on to the
// manager; statuses come back through onChange, broadcast and the subscriptions. Members are
// destroyed in reverse order, so the server thread goes before the controller, the manager and the
// sessions. The tests need root: they expect files owned by uid 0 and start children under other
// user numbers.
struct ControlChannel : ::testing::Test {
  TempDir tmp;
  ScopedFolders folders{tmp.path()};
  // Nothing in the fixture creates the "run" folder; that is left to the service, and
  // SocketIsOpenToEveryLocalUser checks the mode it gets.
  std::string sock = base::PathToUTF8(tmp.path() / "run" / "control.sock");
  std::shared_ptr<base::StringWriter> logText = std::make_shared<base::StringWriter>();
  // The handler records from Debug level on, so the search for the key in TearDown covers debug
  // lines as well.
  base::log::Logger logger{std::make_shared<base::log::KeyValueHandler>(logText, base::log::Level::Debug)};
  FakeSessions sessions;
  Manager mgr{logger};
  std::unique_ptr<controller> ctl;
  base::CancelFunc stopServer;
  std::jthread server;
  base::Error serveErr;
  ClientTimes fast{.connectTimeout = 3s, .longExchange = 10s, .shortExchange = 10s, .resubscribePause = 100ms};

  // May be called again within a test, but only after the previous server was stopped and joined:
  // assigning ctl destroys the old controller, which must not be serving any more. The ASSERT
  // leaves only this function, not the test that called it.
  void start(ControllerTimes times = {}) {
    mgr.runSession = sessions.fn();
    ctl = std::make_unique<controller>(logger, mgr, times);
    // ctl is looked up at each call, not captured by value, so after a second start the statuses
    // go to the new controller.
    mgr.onChange = [this](const Status& s) { ctl->broadcast(s); };
    auto [ctx, cancel] = base::WithCancel(base::Context());
    stopServer = cancel;
    server = std::jthread([this, ctx] { serveErr = ctl->serve(ctx, sock); });
    // Waits up to 300 times 10 ms, three seconds in all, for the socket file, because serve opens
    // it on the other thread.
    for (int i = 0; i < 300 && !std::filesystem::exists(sock); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(sock));
  }
  void SetUp() override { start(); }
  // The order matters. Sessions are released first, or one with slowEnd would keep the manager
  // busy past WaitIdle. The server thread is joined before serveErr is read, because that thread
  // writes it. The log is searched last, when the controller and its restarts can add nothing
  // more.
  void TearDown() override {
    sessions.release();
    stopServer();
    if (server.joinable()) server.join();
    // Ending through the tripped token must not count as an error of serve.
    EXPECT_FALSE(serveErr) << serveErr.message();
    mgr.stop();
    mgr.WaitIdle(5s);
    ctl.reset();  // joins restarts, which may publish
    mgr.onChange = nullptr;
    // No key ever reaches the log.
    EXPECT_EQ(logText->str().find(kKey), std::string::npos) << logText->str();
  }

  // Goes through the tray's own client code, which turns a refusal into an error with the
  // service's text. raw is the counterpart for checking the exact bytes.
  std::pair<response, base::Error> send(const request& r) { return callPipe(sock, r, fast); }
  // Sends as the test's own user, root, and so passes the ownership check whoever owns the
  // settings.
  void storeGood() {
    auto [resp, err] = send({.Op = "save", .Settings = kGood, .PSK = kKey});
    ASSERT_FALSE(err) << err.message();
  }
  // Sends raw bytes and returns everything the service writes until it closes.
  std::string raw(std::string_view bytes) {
    // Writes past the client code, so malformed, oversized or unterminated requests can be sent.
    // The result of the write is ignored because the service may close an oversized request before
    // it has taken all of it.
    auto c = dialPipe(sock, 3s);
    EXPECT_TRUE(c.has_value());
    if (!c) return "<no connection>";
    (void)(*c)->Write(bytes);
    (*c)->SetReadDeadline(base::Clock::now() + 10s);
    std::string out;
    char buf[4096];
    for (;;) {
      // Zero bytes mean the service closed. An error, such as the 10-second deadline passing, ends
      // the loop as well, and the caller gets what had arrived until then.
      auto n = (*c)->Read(buf);
      if (!n || *n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }
};

TEST_F(ControlChannel, UnknownOperations) {
  struct Case {
    std::string line;
    std::string want;
  };
  // Operation names are compared with their case, so "STATE" is unknown. A missing "op" is handled
  // like an empty name, which leaves a blank at the end of the message.
  const std::vector<Case> kCases = {
      {R"({"op":"ping"})", "{\"ok\":false,\"error\":\"unknown op ping\"}\n"},
      {R"({})", "{\"ok\":false,\"error\":\"unknown op \"}\n"},
      {R"({"op":"STATE"})", "{\"ok\":false,\"error\":\"unknown op STATE\"}\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(raw(c.line + "\n"), c.want) << c.line;
  auto [resp, err] = send({.Op = "ping"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "unknown op ping");
  EXPECT_FALSE(resp.OK);
}

TEST_F(ControlChannel, StateOfAFreshInstallation) {
  // The request has no line end: a complete JSON object is enough to be answered. The expected
  // reply also pins the defaults of an empty installation, with startWithWindows on, and that no
  // key is mentioned while none is stored.
  EXPECT_EQ(raw("{\"op\":\"state\"}"),
            "{\"ok\":true,\"status\":{\"state\":0,\"detail\":\"\"},\"settings\":{\"server\":\"\",\"localId\":\"\","
            "\"connectOnStart\":false,\"startWithWindows\":true}}\n");
}

TEST_F(ControlChannel, StateWithCorruptSettingsHasNoStatus) {
  // Plants a file cut off in the middle, as the service would find it after damage. The error has
  // to name the file, and the reply must not carry a status next to it.
  ASSERT_FALSE(replaceFile(serviceDataDir() / "config.json", "{\"server\": ", false));
  std::string reply = raw("{\"op\":\"state\"}");
  EXPECT_TRUE(reply.starts_with("{\"ok\":false,\"error\":\"config.json: ")) << reply;
  EXPECT_EQ(reply.find("status"), std::string::npos) << reply;
  auto [resp, err] = send({.Op = "state"});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("config.json: ")) << err.message();
  EXPECT_FALSE(resp.Status.has_value());
  // Saving new settings repairs it.
  storeGood();
  auto [fixed, err2] = send({.Op = "state"});
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(fixed.Settings, kGood);
}

TEST_F(ControlChannel, SaveStoresSettingsAndKey) {
  std::vector<bool> startTypes;
  // Set before the first save, because the serving task calls it from another thread. The list can
  // be read right after storeGood, since the change is made before the reply goes out.
  ctl->setStartType = [&](bool enable) {
    startTypes.push_back(enable);
    return base::Error{};
  };
  storeGood();
  EXPECT_EQ(*base::ReadFile(serviceDataDir() / "config.json"), encodeSettings(kGood));
  struct stat st{};
  ASSERT_EQ(::stat((serviceDataDir() / "psk.bin").c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so the key file must have exactly read and
  // write for its owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(*loadPSK(), kKey);
  EXPECT_EQ(startTypes, std::vector<bool>{true});

  auto [resp, err] = send({.Op = "state"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(resp.Settings, kGood);
  EXPECT_TRUE(resp.HasPSK);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(resp.Status, (statusDTO{State::Disconnected, ""}));
  EXPECT_NE(logText->str().find("msg=\"Settings saved\""), std::string::npos) << logText->str();
}

TEST_F(ControlChannel, SaveWithoutKeyKeepsTheStoredOne) {
  storeGood();
  // Each field differs from kGood, so a field wrongly kept from the old settings would show in the
  // comparison.
  Settings changed{"other.example.org", "pc-2", true, false};
  auto [resp, err] = send({.Op = "save", .Settings = changed});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(loadSettings().first, changed);
  EXPECT_EQ(*loadPSK(), kKey);
}

TEST_F(ControlChannel, StartTypeFailureIsOnlyLogged) {
  // storeGood itself asserts that the save succeeded, so this failure must not find its way into
  // the reply.
  ctl->setStartType = [](bool) { return base::Error::New("access denied"); };
  storeGood();
  EXPECT_NE(logText->str().find("level=WARN msg=\"Could not change the service start type\" err=\"access denied\""),
            std::string::npos)
      << logText->str();
}

TEST_F(ControlChannel, BadSavesFailClearlyAndLoseNothing) {
  struct Case {
    const char* name;
    std::string line;
    std::string wantError;
  };
  // Each case sends a new key along with the bad settings. If the service stored the key before
  // checking the settings, psk.bin would change and the comparison below would catch it.
  const std::vector<Case> kCases = {
      {"no settings", R"({"op":"save","psk":"other-key"})", "settings missing"},
      {"blank server",
       R"({"op":"save","settings":{"server":"   ","localId":"pc","connectOnStart":false,"startWithWindows":true},"psk":"other-key"})",
       "Server address missing"},
      {"blank identifier",
       R"({"op":"save","settings":{"server":"a","localId":" ","connectOnStart":false,"startWithWindows":true},"psk":"other-key"})",
       "IPsec identifier missing"},
  };
  storeGood();
  const std::string configBefore = *base::ReadFile(serviceDataDir() / "config.json");
  const std::string keyBefore = *base::ReadFile(serviceDataDir() / "psk.bin");
  for (const auto& c : kCases) {
    EXPECT_EQ(raw(c.line), "{\"ok\":false,\"error\":\"" + c.wantError + "\"}\n") << c.name;
    EXPECT_EQ(*base::ReadFile(serviceDataDir() / "config.json"), configBefore) << c.name;
    EXPECT_EQ(*base::ReadFile(serviceDataDir() / "psk.bin"), keyBefore) << c.name;
  }
}

TEST_F(ControlChannel, FirstSaveNeedsAKey) {
  auto [resp, err] = send({.Op = "save", .Settings = kGood});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Pre-shared key is missing");
  // The missing key must be noticed before anything is written; otherwise settings without a key
  // would be left behind.
  EXPECT_FALSE(std::filesystem::exists(serviceDataDir() / "config.json"));
  EXPECT_FALSE(hasPSK());
}

TEST_F(ControlChannel, ConnectNeedsStoredSettingsAndKey) {
  auto [r1, e1] = send({.Op = "connect"});
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1.message(), "Server address missing");
  // Written directly, because the "save" operation refuses settings while no key is stored, and
  // this step needs just that combination.
  ASSERT_FALSE(saveSettings(kGood));
  auto [r2, e2] = send({.Op = "connect"});
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2.message(), "no pre-shared key stored");
  // There is still no key at this point, yet the damaged file is what gets reported: problems with
  // the settings come before those with the key.
  ASSERT_FALSE(replaceFile(serviceDataDir() / "config.json", "{", false));
  auto [r3, e3] = send({.Op = "connect"});
  ASSERT_TRUE(e3);
  EXPECT_TRUE(e3.message().starts_with("config.json: ")) << e3.message();
  EXPECT_EQ(sessions.count(), 0);
}

TEST_F(ControlChannel, ConnectStartsOneSessionWithTheStoredValues) {
  storeGood();
  auto [resp, err] = send({.Op = "connect"});
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(sessions.waitStarted(1));
  {
    // The session thread fills these fields under m. waitStarted returned only after they were
    // set, since the count and the values change under one lock.
    std::lock_guard lk(sessions.m);
    EXPECT_EQ(sessions.settings, kGood);
    EXPECT_EQ(sessions.psk, kKey);
  }
  auto [again, err2] = send({.Op = "connect"});
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.message(), "Already connected");
  EXPECT_EQ(sessions.count(), 1);
}

TEST_F(ControlChannel, ConcurrentConnectsStartOneSession) {
  storeGood();
  for (int round = 0; round < 5; round++) {
    std::pair<response, base::Error> a, b;
    {
      // Both requests run in threads that the enclosing block joins, so a and b are complete
      // before they are compared.
      std::jthread ta([&] { a = send({.Op = "connect"}); });
      std::jthread tb([&] { b = send({.Op = "connect"}); });
    }
    // An error converts to true, so each term is 1 for a request that succeeded. One winner and
    // one loser give 1 + 0 = 1; two sessions would give 2.
    int oks = !a.second + !b.second;
    EXPECT_EQ(oks, 1) << round;
    const auto& loser = a.second ? a.second : b.second;
    EXPECT_EQ(loser.message(), "Already connected");
    ASSERT_FALSE(send({.Op = "disconnect"}).second);
    // Without this wait the next round could meet the session that is just ending, and both of its
    // connects would be refused.
    mgr.WaitIdle(3s);
  }
  EXPECT_EQ(sessions.count(), 5);
}

TEST_F(ControlChannel, DisconnectStopsAndRepublishesWhenIdle) {
  StatusLog statuses;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // The context is copied into the thread. The stream runs until it is cancelled or the service
  // closes, so cancel has to come before the thread's destructor, which joins.
  std::jthread sub([&, ctx] { streamStatus(ctx, statuses.fn(), sock, fast); });
  ASSERT_TRUE(statuses.waitFor(State::Disconnected, ""));  // the first message
  storeGood();
  ASSERT_FALSE(send({.Op = "connect"}).second);
  ASSERT_TRUE(statuses.waitFor(State::Connecting, "Attempt 1"));
  ASSERT_FALSE(send({.Op = "disconnect"}).second);
  mgr.WaitIdle(3s);
  EXPECT_FALSE(mgr.Active());
  // waitFor would be satisfied by the Disconnected already in the log, so only a growing log shows
  // that an idle disconnect publishes again.
  size_t before = statuses.size();
  ASSERT_FALSE(send({.Op = "disconnect"}).second);  // idle: publishes Disconnected again
  {
    std::unique_lock lk(statuses.m);
    EXPECT_TRUE(statuses.cv.wait_for(lk, 3s, [&] { return statuses.seen.size() > before; }));
    EXPECT_EQ(statuses.seen.back(), (std::pair<State, std::string>{State::Disconnected, ""}));
  }
  cancel();
}

TEST_F(ControlChannel, SaveWithReconnectConnectsAtOnceWhenIdle) {
  auto t0 = base::Clock::now();
  auto [resp, err] = send({.Op = "save", .Settings = kGood, .PSK = kKey, .Reconnect = true});
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(sessions.waitStarted(1));
  // With nothing to wait for, the restart must not use up any of its 15-second wait for an old
  // connection.
  EXPECT_LT(base::Clock::now() - t0, 1s);
}

TEST_F(ControlChannel, SaveWithReconnectRestartsARunningConnection) {
  storeGood();
  ASSERT_FALSE(send({.Op = "connect"}).second);
  ASSERT_TRUE(sessions.waitStarted(1));
  Settings changed{"new.example.org", "pc-1", false, true};
  // No key is sent, so the second session has to get the new settings together with the key stored
  // earlier.
  ASSERT_FALSE(send({.Op = "save", .Settings = changed, .Reconnect = true}).second);
  ASSERT_TRUE(sessions.waitStarted(2));
  // Held to the end of the test body, which is early enough: TearDown, whose release needs the
  // same lock, runs after that.
  std::lock_guard lk(sessions.m);
  EXPECT_EQ(sessions.settings, changed);
  EXPECT_EQ(sessions.psk, kKey);
}

TEST_F(ControlChannel, SubscriptionStartsWithTheCurrentStatus) {
  storeGood();
  ASSERT_FALSE(send({.Op = "connect"}).second);
  ASSERT_TRUE(sessions.waitStarted(1));
  // A raw subscriber: the very first line is the current status, though nothing changes.
  auto c = dialPipe(sock, 3s);
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE((*c)->Write("{\"op\":\"subscribe\"}\n"));
  (*c)->SetReadDeadline(base::Clock::now() + 5s);
  MessageReader r(**c, 4096, 1 << 20);
  auto first = r.Next();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // State 1 is Connecting, and "Attempt 1" comes from the manager, since the fake session reports
  // nothing. Unlike the answer to "state", this message carries no settings.
  EXPECT_EQ(*first, R"({"ok":true,"status":{"state":1,"detail":"Attempt 1"}})");
}

TEST_F(ControlChannel, SlowSubscriberLosesStatusesFastOneDoesNot) {
  // 400 statuses of about 4000 bytes make some 1.6 MB, far more than the socket's usual buffers
  // and the queue of 16 can hold for a client that does not read.
  constexpr int kStatuses = 400;
  const std::string pad(4000, 'x');  // large messages fill the slow reader's socket soon
  // The slow subscriber connects and does not read.
  auto slow = dialPipe(sock, 3s);
  ASSERT_TRUE(slow.has_value());
  ASSERT_FALSE((*slow)->Write("{\"op\":\"subscribe\"}\n"));
  (*slow)->SetReadDeadline(base::Clock::now() + 20s);
  MessageReader r(**slow, 4096, 1 << 20);
  ASSERT_TRUE(r.Next().has_value());  // the first message: its stream is registered
  // The fast one reads everything as it comes.
  StatusLog fastLog;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread fastSub([&, ctx] { streamStatus(ctx, fastLog.fn(), sock, fast); });
  ASSERT_TRUE(fastLog.waitFor(State::Disconnected, ""));
  for (int i = 0; i < kStatuses; i++) {
    std::string d = fmt::format("{} {}", i, pad);
    auto t0 = base::Clock::now();
    ctl->broadcast({State::Connecting, d});
    // A blocked broadcast would wait for the slow reader's 20-second deadline.
    EXPECT_LT(base::Clock::now() - t0, 5s) << "broadcast waited";
    // Waiting for each status before sending the next keeps the fast subscriber's queue nearly
    // empty, so its full delivery does not depend on timing.
    ASSERT_TRUE(fastLog.waitFor(State::Connecting, d)) << i;
  }
  // Now the slow one reads: the start of the sequence in order, then a gap.
  std::vector<int> got;
  std::atomic<bool> done{false};
  // Sent again and again, because a single marker could itself be dropped while the slow
  // subscriber's queue is full. Once the reader makes room, one of them gets through and ends the
  // loop below.
  std::jthread marker([&] {
    while (!done) {
      ctl->broadcast({State::Connected, "marker"});
      std::this_thread::sleep_for(20ms);
    }
  });
  for (;;) {
    auto m = r.Next();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    response resp;
    ASSERT_FALSE(decodeResponse(*m, resp));
    if (resp.Status->Detail == "marker") break;
    // stoi stops at the blank after the number, so "17 xxxx" gives 17.
    got.push_back(std::stoi(resp.Status->Detail));
  }
  done = true;
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), static_cast<size_t>(kStatuses));
  // A full queue alone holds 16 statuses, so at least that many arrive; fewer than 400 proves that
  // some were dropped.
  EXPECT_GE(got.size(), kSubscriberQueue);
  // In order from the first, with what did not fit left out. Where the first gap falls
  // depends on how soon the stream task gets to run, so only the order is checked.
  EXPECT_EQ(got.front(), 0);
  // Sorted and without equal neighbours together mean strictly rising: 0, 1, 2, 9 passes, while 0,
  // 2, 1 or 0, 1, 1 does not.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end());
  cancel();
}

TEST_F(ControlChannel, ClosedSubscriberIsRemoved) {
  StatusLog statuses;
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::jthread sub([&, ctx] { streamStatus(ctx, statuses.fn(), sock, fast); });
    ASSERT_TRUE(statuses.waitFor(State::Disconnected, ""));
    EXPECT_EQ(ctl->subscribers(), 1u);
    // Cancelled inside the block, so the thread is joined and the client's end is closed before
    // the service's count is polled.
    cancel();
  }
  // The tray closed its end; the service notices by itself and forgets the stream, with
  // no status needed to find out.
  EXPECT_TRUE(eventually([&] { return ctl->subscribers() == 0; }));
}

TEST_F(ControlChannel, MalformedRequestsGetNoReply) {
  // The first five are complete input that is not a valid request. The last is an object without
  // its closing brace, which the service cannot tell from one still arriving, so it gets a branch
  // of its own.
  const std::vector<std::string> kCases = {
      "not json\n", "[1]\n", "5\n", R"({"op":5})", R"({"op":"save","settings":"x"})", R"({"op":"state")",
  };
  for (const auto& c : kCases) {
    auto conn = dialPipe(sock, 3s);
    ASSERT_TRUE(conn.has_value());
    ASSERT_FALSE((*conn)->Write(c));
    if (c == R"({"op":"state")") {
      // Cut off: the service waits for more until the client gives up its side.
      auto other = raw("{\"op\":\"ping\"}");
      EXPECT_EQ(other, "{\"ok\":false,\"error\":\"unknown op ping\"}\n");  // others are still served
      (*conn)->Close();
      continue;
    }
    (*conn)->SetReadDeadline(base::Clock::now() + 5s);
    char buf[64];
    auto n = (*conn)->Read(buf);
    // An orderly close reads as a value of 0 bytes. A passed deadline would be an error, so a
    // service that merely stays silent fails here.
    ASSERT_TRUE(n.has_value()) << c << ": " << n.error().message();
    EXPECT_EQ(*n, 0u) << c;
  }
}

TEST_F(ControlChannel, RequestsAreBoundedInSize) {
  // Builds a request of exactly total bytes. Head and tail take 20 and 2, so kMaxRequest, 65536,
  // needs 65514 letters of padding; a total below 22 would make the subtraction wrap around. The
  // unknown "pad" member does not keep the request from being answered.
  auto request = [](size_t total) {
    std::string head = R"({"op":"ping","pad":")";
    std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  // The limit is inclusive: a request of exactly 65536 bytes is still answered.
  EXPECT_EQ(raw(request(kMaxRequest)), "{\"ok\":false,\"error\":\"unknown op ping\"}\n");
  // One byte more is closed without a reply, before the rest is even read.
  EXPECT_EQ(raw(request(kMaxRequest + 1)), "");
  EXPECT_EQ(raw(request(10 * kMaxRequest)), "");
}

struct ControlChannelShortLimit : ControlChannel {
  void SetUp() override { start({.requestLimit = 300ms, .restartWait = 15s}); }
};

TEST_F(ControlChannelShortLimit, SilentClientIsCutAfterTheLimit) {
  // Covers a client that sends nothing and one that stops in the middle; the limit must cut off
  // both.
  for (std::string partial : {"", "{\"op\":"}) {
    auto conn = dialPipe(sock, 3s);
    ASSERT_TRUE(conn.has_value());
    if (!partial.empty()) {
      ASSERT_FALSE((*conn)->Write(partial));
    }
    auto t0 = base::Clock::now();
    (*conn)->SetReadDeadline(t0 + 5s);
    char buf[64];
    auto n = (*conn)->Read(buf);
    auto took = base::Clock::now() - t0;
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 0u);
    // Slightly under the 300 ms limit, because the service counts from accepting the connection
    // and t0 is taken a little later.
    EXPECT_GE(took, 250ms);
    EXPECT_LT(took, 3s);
  }
  // The limit runs until the request is complete, not per read.
  std::string reply = raw("{\"op\":\"ping\"}");
  EXPECT_EQ(reply, "{\"ok\":false,\"error\":\"unknown op ping\"}\n");
}

TEST_F(ControlChannelShortLimit, SubscriptionOutlivesTheRequestLimit) {
  StatusLog statuses;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread sub([&, ctx] { streamStatus(ctx, statuses.fn(), sock, fast); });
  ASSERT_TRUE(statuses.waitFor(State::Disconnected, ""));
  // Twice the request limit. A deadline still in force on the stream would have closed it before
  // the broadcast.
  std::this_thread::sleep_for(600ms);
  ctl->broadcast({State::Connecting, "later"});
  EXPECT_TRUE(statuses.waitFor(State::Connecting, "later"));
  cancel();
}

TEST_F(ControlChannel, SocketIsOpenToEveryLocalUser) {
  struct stat st{};
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // On Linux connecting to a socket needs write permission on its file, so every user needs 0666
  // here and search permission on the folder, checked below as 0755.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::stat((tmp.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(ControlChannel, SecondServerIsRefusedAndTheFileStays) {
  controller other(logger, mgr);
  // Runs on the test's own thread with a token nobody trips, so the call returns only because the
  // channel cannot be opened.
  base::Error e = other.serve(base::Context(), sock);
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("Address already in use"), std::string::npos) << e.message();
  // The first server still answers on the same path, so the refused one did not remove or replace
  // the socket file.
  EXPECT_EQ(raw("{}"), "{\"ok\":false,\"error\":\"unknown op \"}\n");
}

TEST_F(ControlChannel, StoppingTheServerRemovesTheSocketAndEndsStreams) {
  StatusLog statuses;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<bool> streamEnded{false};
  std::jthread sub([&, ctx] {
    streamStatus(ctx, statuses.fn(), sock, fast);
    streamEnded = true;
  });
  ASSERT_TRUE(statuses.waitFor(State::Disconnected, ""));
  stopServer();
  server.join();
  // Checked after the join, when serve has returned; by then it must have removed its socket file.
  EXPECT_FALSE(std::filesystem::exists(sock));
  for (int i = 0; i < 300 && !streamEnded; i++) std::this_thread::sleep_for(10ms);
  // This subscription's own context was not cancelled, so the stream can only have ended because
  // the service closed it.
  EXPECT_TRUE(streamEnded);
  // A stale socket file left by a crash does not keep a new server from starting.
  start();
  EXPECT_EQ(raw("{}"), "{\"ok\":false,\"error\":\"unknown op \"}\n");
}

const std::string kUnknownPing = "{\"ok\":false,\"error\":\"unknown op ping\"}\n";

TEST_F(ControlChannel, AcceptFailureKeepsTheChannel) {
  // Use up every descriptor but one, which the client's socket takes: the service's accept
  // fails for want of a descriptor.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Lowers the soft limit to at most 512, so that a few hundred opens use up every descriptor. The
  // hard limit stays, which allows the old value to be restored.
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  ::close(filler.back());
  // The closed descriptor leaves one free number, which the socket on the next line takes.
  filler.pop_back();
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path has to be shorter than sun_path, 108 bytes on Linux. The structure starts zeroed,
  // which provides the end of the string.
  std::memcpy(a.sun_path, sock.data(), sock.size());
  const std::string ping = "{\"op\":\"ping\"}\n";
  const std::string warning =
      "level=WARN msg=\"Control channel could not accept a connection\" err=\"accept " + sock + ": Too many open files\"";
  // The outcome is collected in a flag and asserted only after the descriptors and the limit are
  // back. An ASSERT in this stretch would return with the whole process out of descriptors.
  bool warned = s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                ::send(s, ping.data(), ping.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ping.size()) &&
                eventually([&] { return logText->str().find(warning) != std::string::npos; });
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(warned) << logText->str();
  // The waiting client is served once descriptors are back, and so is everybody after it.
  std::string reply;
  // The request was sent before the service could accept, and it waits in the socket until
  // accepting works again. Each poll allows 10 seconds, longer than the pause between attempts,
  // which grows to one second at most.
  pollfd p{s, POLLIN, 0};
  char buf[256];
  while (::poll(&p, 1, 10000) == 1) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  EXPECT_EQ(reply, kUnknownPing);
  EXPECT_TRUE(std::filesystem::exists(sock));
  EXPECT_EQ(raw("{\"op\":\"ping\"}"), kUnknownPing);
}

// Another local user: a child process that takes `uid`, opens `n` connections, writes
// `request` on each and, with `awaitOK`, waits for a first message that says ok. It reports
// whether all of that worked and holds its connections until the object goes. Only system
// calls run in the child, on buffers made before the fork.
class OtherUser {
 public:
  // Two pipes link the processes: r carries the child's one-byte result to the parent, and g keeps
  // the child waiting until the parent closes its end. If a pipe cannot be made, the members stay
  // at -1 and ready returns false.
  OtherUser(uid_t uid, const std::string& sock, int n, const std::string& request, bool awaitOK) {
    int r[2], g[2];
    if (::pipe2(r, O_CLOEXEC) != 0 || ::pipe2(g, O_CLOEXEC) != 0) return;
    sockaddr_un a = unixAddr(sock);
    const char* req = request.data();
    size_t reqLen = request.size();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child inherits copies of the test's descriptors. Kept open, they would hold other
      // connections alive after the parent closes them, and its own copy of g's write end would
      // keep the last read from ever ending.
      for (int fd = 3; fd < 4096; fd++)
        if (fd != r[1] && fd != g[0]) ::close(fd);
      // The group goes first: after setuid the process is no longer root and may not change its
      // group.
      char ok = ::setgid(uid) == 0 && ::setuid(uid) == 0;
      // The sockets are deliberately not closed here; they stay open until the child exits, which
      // is what occupies the slots.
      for (int i = 0; ok && i < n; i++) {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ok = s >= 0 && ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
             (reqLen == 0 || ::send(s, req, reqLen, MSG_NOSIGNAL) == static_cast<ssize_t>(reqLen));
        // The text compared is exactly 10 characters long. MSG_WAITALL keeps a reply that arrives
        // in pieces from being compared too early.
        char buf[11] = {};
        if (ok && awaitOK) ok = ::recv(s, buf, 10, MSG_WAITALL) == 10 && std::memcmp(buf, "{\"ok\":true", 10) == 0;
      }
      (void)!::write(r[1], &ok, 1);
      char x;
      (void)!::read(g[0], &x, 1);  // the parent's end closing
      ::_exit(0);
    }
    ::close(r[1]);
    ::close(g[0]);
    ready_ = r[0];
    go_ = g[1];
  }
  ~OtherUser() {
    // Closing this end lets the child's read return and the child exit. The order counts: waiting
    // for the child first would never finish.
    if (go_ >= 0) ::close(go_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (ready_ >= 0) ::close(ready_);
  }
  // Whether every connection was made (and answered ok, when asked for).
  bool ready() {
    // Blocks until the child reports. A child that dies early closes the pipe, so the read gives 0
    // bytes and the result is false. The byte can be read once, so a second call returns false as
    // well.
    char ok = 0;
    return ready_ >= 0 && ::read(ready_, &ok, 1) == 1 && ok == 1;
  }

  static sockaddr_un unixAddr(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // Copies at most 107 of the 108 bytes, so the zeroed last byte still ends the path.
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    return a;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int go_ = -1;
};

// One request as another user (group `gid`, or one numbered like the user, and only the
// given supplementary groups): everything the service writes until it closes.
std::string requestAs(uid_t uid, const std::string& sock, const std::string& request,
                      std::optional<gid_t> gid = std::nullopt, const std::vector<gid_t>& groups = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "<pipe>";
  sockaddr_un a = OtherUser::unixAddr(sock);
  const gid_t primary = gid.value_or(uid);
  pid_t pid = ::fork();
  if (pid == 0) {
    // All three calls need root, so the user is changed last. Setting the groups, even to an empty
    // list, drops those inherited from the test, which could otherwise count when the service
    // looks for administrators. The parent sees a failed child as an empty reply.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(primary) != 0 || ::setuid(uid) != 0) ::_exit(2);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    (void)::send(s, request.data(), request.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Passes the reply on until the service closes. The child's exit then closes the write end of
    // the pipe, which ends the parent's loop.
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) (void)!::write(out[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[4096];
  pollfd p{out[0], POLLIN, 0};
  // Allows 20 seconds for each piece. After a timeout the caller gets what had arrived so far.
  while (::poll(&p, 1, 20000) == 1) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);  // a child still waiting for its answer
  ::waitpid(pid, nullptr, 0);
  return got;
}

// The base of the made-up users. 60000 makes the single requests, and the numbers after it hold
// slots, so that 60000 has none of its own and meets only the limits for all users.
constexpr uid_t kOtherUser = 60000;
const std::string kTooManyConnections = "{\"ok\":false,\"error\":\"too many connections\"}\n";

TEST_F(ControlChannel, ExcessConnectionsAreRefusedAtOnce) {
  // One user gets a quarter of the slots; idle connections hold theirs until the request
  // limit. Another user is still served.
  std::vector<std::shared_ptr<Conn>> idle;
  for (size_t i = 0; i < kMaxConnectionsPerUser; i++) {
    auto c = dialPipe(sock, 3s);
    ASSERT_TRUE(c.has_value()) << i;
    idle.push_back(*c);
  }
  EXPECT_EQ(raw("{\"op\":\"ping\"}"), kTooManyConnections);
  EXPECT_EQ(requestAs(kOtherUser, sock, "{\"op\":\"ping\"}"), kUnknownPing);
  // All users together fill every slot; the next connection of anybody is turned away.
  std::vector<std::unique_ptr<OtherUser>> others;
  // Each user gets 64 / 4 = 16 connections. The test's own 16 and those of three more users, 60001
  // to 60003, make 16 + 3 * 16 = 64.
  for (uid_t u = 1; u < kMaxConnections / kMaxConnectionsPerUser; u++) {
    others.push_back(std::make_unique<OtherUser>(kOtherUser + u, sock, kMaxConnectionsPerUser, "", false));
    ASSERT_TRUE(others.back()->ready()) << u;
  }
  EXPECT_EQ(requestAs(kOtherUser, sock, "{\"op\":\"ping\"}"), kTooManyConnections);
  EXPECT_TRUE(std::filesystem::exists(sock));
  // Connections that end make room again.
  others.clear();
  // The test's user also needs room under its own limit, not just in the total, so one of its idle
  // connections has to go too.
  idle.back()->Close();
  idle.pop_back();
  // Polled, because the service's tasks notice the closed connections in their own time.
  EXPECT_TRUE(eventually([&] { return raw("{\"op\":\"ping\"}") == kUnknownPing; }));
  EXPECT_TRUE(eventually([&] { return requestAs(kOtherUser, sock, "{\"op\":\"ping\"}") == kUnknownPing; }));
}

TEST_F(ControlChannel, ExcessSubscribersAreRefusedAtOnce) {
  std::vector<std::shared_ptr<Conn>> streams;
  auto subscribeRaw = [&]() -> std::string {
    auto c = dialPipe(sock, 3s);
    if (!c) return "<no connection>";
    if ((*c)->Write("{\"op\":\"subscribe\"}\n")) return "<write failed>";
    (*c)->SetReadDeadline(base::Clock::now() + 10s);
    MessageReader r(**c, 4096, 1 << 20);
    auto first = r.Next();
    // Keeping the connection holds the stream open after the lambda returns, so successive calls
    // add up towards the limit.
    streams.push_back(*c);
    return first ? *first : first.error().message();
  };
  const std::string kFirst = R"({"ok":true,"status":{"state":0,"detail":""}})";
  const std::string kTooMany = R"({"ok":false,"error":"too many subscribers"})";
  const std::string kSubscribe = "{\"op\":\"subscribe\"}\n";
  for (size_t i = 0; i < kMaxSubscribersPerUser; i++) ASSERT_EQ(subscribeRaw(), kFirst) << i;
  EXPECT_EQ(subscribeRaw(), kTooMany);
  // Requests still pass, and other users still subscribe, up to the limit of all.
  EXPECT_EQ(raw("{\"op\":\"ping\"}"), kUnknownPing);
  std::vector<std::unique_ptr<OtherUser>> others;
  // Each user gets 32 / 8 = 4 streams. The test's 4 and those of seven more users make 4 + 7 * 4 =
  // 32.
  for (uid_t u = 1; u < kMaxSubscribers / kMaxSubscribersPerUser; u++) {
    others.push_back(std::make_unique<OtherUser>(kOtherUser + u, sock, kMaxSubscribersPerUser, kSubscribe, true));
    ASSERT_TRUE(others.back()->ready()) << u;
  }
  EXPECT_EQ(ctl->subscribers(), kMaxSubscribers);
  // The line end is added because requestAs returns the raw bytes, while the reader in
  // subscribeRaw returns the message without it.
  EXPECT_EQ(requestAs(kOtherUser, sock, kSubscribe), kTooMany + "\n");
  EXPECT_EQ(ctl->subscribers(), kMaxSubscribers);
  // A stream that ends makes room for another.
  streams.front()->Close();
  ASSERT_TRUE(eventually([&] { return ctl->subscribers() == kMaxSubscribers - 1; }));
  OtherUser late(kOtherUser, sock, 1, kSubscribe, true);
  EXPECT_TRUE(late.ready());
}

const std::string kNotTheOwner =
    "{\"ok\":false,\"error\":\"Settings belong to another user; ask an administrator.\"}\n";
const std::string kOK = "{\"ok\":true}\n";

std::string saveLine(const Settings& s, const std::string& psk) {
  return encodeRequest({.Op = "save", .Settings = s, .PSK = psk});
}

TEST_F(ControlChannel, OnlyTheOwnerAndAdministratorsChangeTheSettings) {
  constexpr uid_t kOwner = 60100, kStranger = 60101;
  const Settings theirs{"evil.example.net", "pc-9", true, true};
  // The first user to save owns the settings, recorded by the service in a file of its own.
  ASSERT_EQ(requestAs(kOwner, sock, saveLine(kGood, kKey)), kOK);
  EXPECT_EQ(*loadOwner(), "uid 60100");
  struct stat st{};
  ASSERT_EQ(::stat((serviceDataDir() / "owner.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // The mask 022 picks the write bits of group and others: nobody but root may alter who is
  // recorded as owner.
  EXPECT_EQ(st.st_mode & 022, 0u);
  // Another user may not change them, with or without a key...
  const std::string configBefore = *base::ReadFile(serviceDataDir() / "config.json");
  const std::string keyBefore = *base::ReadFile(serviceDataDir() / "psk.bin");
  EXPECT_EQ(requestAs(kStranger, sock, saveLine(theirs, "their-key")), kNotTheOwner);
  EXPECT_EQ(requestAs(kStranger, sock, saveLine(theirs, "")), kNotTheOwner);
  // Compared byte by byte, so a refusal that came only after a file had been written would show.
  EXPECT_EQ(*base::ReadFile(serviceDataDir() / "config.json"), configBefore);
  EXPECT_EQ(*base::ReadFile(serviceDataDir() / "psk.bin"), keyBefore);
  EXPECT_EQ(*loadOwner(), "uid 60100");
  // ...but sees the state and switches the tunnel.
  EXPECT_EQ(requestAs(kStranger, sock, "{\"op\":\"state\"}"),
            encodeResponse(response{
                .OK = true, .Status = statusDTO{State::Disconnected, ""}, .Settings = kGood, .HasPSK = true}));
  EXPECT_EQ(requestAs(kStranger, sock, "{\"op\":\"connect\"}"), kOK);
  ASSERT_TRUE(sessions.waitStarted(1));
  EXPECT_EQ(requestAs(kStranger, sock, "{\"op\":\"disconnect\"}"), kOK);
  ASSERT_TRUE(sessions.waitCancelled(1));
  // The owner changes them again; root may too, and takes nothing over.
  EXPECT_EQ(requestAs(kOwner, sock, saveLine(theirs, "")), kOK);
  EXPECT_EQ(loadSettings().first, theirs);
  storeGood();
  EXPECT_EQ(loadSettings().first, kGood);
  // The save made by root in between must leave the recorded owner as it was.
  EXPECT_EQ(*loadOwner(), "uid 60100");
}

TEST_F(ControlChannel, MembersOfTheAdministratorsGroupChangeTheSettings) {
  // Groups every Debian system has stand in for the administrators' group: "users" for
  // the groups the connecting process holds, and "nogroup", the group of the account
  // "nobody" in the user database, for an account's groups.
  auto gidOf = [](const char* name) -> std::optional<gid_t> {
    // getgrnam returns storage that later calls may overwrite, so only the number is passed on.
    group* g = ::getgrnam(name);
    if (g == nullptr) return std::nullopt;
    return g->gr_gid;
  };
  auto usersGid = gidOf("users"), nogroupGid = gidOf("nogroup");
  passwd* nobody = ::getpwnam("nobody");
  // The "nogroup" case works only if that group really is the primary group of "nobody", hence the
  // comparison of the two numbers.
  if (!usersGid || !nogroupGid || nobody == nullptr || nobody->pw_gid != *nogroupGid)
    GTEST_SKIP() << "no group \"users\", or no account \"nobody\" in group \"nogroup\"";
  const uid_t nobodyUid = nobody->pw_uid;
  // The owner, 60100, appears in none of the cases, so an accepted save can be explained only by
  // group membership.
  ASSERT_EQ(requestAs(60100, sock, saveLine(kGood, kKey)), kOK);  // owned by somebody else
  struct Case {
    const char* name;
    const char* adminGroup;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    bool allowed;
  };
  // For the account's group the process runs with group 60104 and no others, so only the user
  // database links it to "nogroup". The last case holds "users" but names a group that does not
  // exist, which must admit nobody.
  const std::vector<Case> kCases = {
      {"a supplementary group of the process", "users", 60102, 60102, {60107, *usersGid}, true},
      {"the process's own group", "users", 60103, *usersGid, {}, true},
      {"a group of the account", "nogroup", nobodyUid, 60104, {}, true},
      {"in other groups only", "users", 60105, 60105, {60106}, false},
      {"no such group", "kestrune-test-no-such-group", 60102, 60102, {*usersGid}, false},
  };
  for (const auto& c : kCases) {
    // The service runs in this same process and sees the changed variable, so the group's name has
    // to be looked up at each save and not once at the start.
    testing::ScopedEnv admins("KESTRUNE_ADMIN_GROUP", c.adminGroup);
    Settings s = kGood;
    // Carries the user number, so an accepted save leaves a value of its own such as "pc-60102",
    // while a refused one leaves kGood's "pc-1".
    s.LocalID = fmt::format("pc-{}", c.uid);
    EXPECT_EQ(requestAs(c.uid, sock, saveLine(s, ""), c.gid, c.groups), c.allowed ? kOK : kNotTheOwner) << c.name;
    EXPECT_EQ(loadSettings().first.LocalID, c.allowed ? s.LocalID : std::string("pc-1")) << c.name;
    if (c.allowed) {
      // Written directly to give the next case the same starting point without another request.
      ASSERT_FALSE(saveSettings(kGood));
    }
  }
  EXPECT_EQ(*loadOwner(), "uid 60100");
}

// While the process's default thread stack cannot be mapped, no thread starts.
struct NoNewThreads {
  // Sets the process-wide default stack to 2^50 bytes, more than the address space can provide, so
  // creating a thread with default attributes fails. Threads already running, such as the
  // server's, are not affected.
  NoNewThreads() {
    pthread_getattr_default_np(&old);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 50);
    ok = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&old);
    pthread_attr_destroy(&old);
  }
  pthread_attr_t old;
  // Tells whether the new default was taken; tests assert it first, as they would otherwise prove
  // nothing.
  bool ok = false;
};

TEST_F(ControlChannel, TaskThatCannotStartEndsOnlyItsConnection) {
  std::string refused;
  {
    NoNewThreads noThreads;
    ASSERT_TRUE(noThreads.ok);
    // raw runs on the test's thread and starts none, so the one thread that cannot start is the
    // task for this connection. The block then restores the default before the next request.
    refused = raw("{\"op\":\"ping\"}");
  }
  EXPECT_EQ(refused, "");
  EXPECT_NE(logText->str().find("level=WARN msg=\"Could not serve a control connection\""), std::string::npos)
      << logText->str();
  EXPECT_EQ(raw("{\"op\":\"ping\"}"), kUnknownPing);
}

TEST(ManagerTask, ThatCannotStartIsAnErrorOfConnect) {
  Manager mgr;
  mgr.runSession = [](const base::Context& ctx, const Settings&, const std::string&) {
    ctx.WaitFor(1h);
    return std::pair<bool, base::Error>{true, {}};
  };
  {
    NoNewThreads noThreads;
    ASSERT_TRUE(noThreads.ok);
    base::Error e = mgr.connect(kGood, kKey);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.message().starts_with("start connection task: ")) << e.message();
    // The failed start must leave nothing marked as active, or the second connect would be
    // refused.
    EXPECT_FALSE(mgr.Active());
  }
  EXPECT_FALSE(mgr.connect(kGood, kKey));
  EXPECT_TRUE(mgr.Active());
  // Ends the session, whose function would otherwise sit in its one-hour wait.
  mgr.stop();
}

TEST_F(ControlChannel, FinishedRestartsAreReaped) {
  storeGood();
  // Each save starts one restart task, and waiting for its session keeps them from overlapping.
  // Without reaping, six records would be left at the end.
  for (int i = 1; i <= 6; i++) {
    ASSERT_FALSE(send({.Op = "save", .Settings = kGood, .Reconnect = true}).second);
    ASSERT_TRUE(sessions.waitStarted(i)) << i;
  }
  // The last restart, and the one before it if it had not quite returned, at most.
  EXPECT_LE(ctl->restartTasks(), 2u);
}

TEST_F(ControlChannel, ShutdownEndsAWaitingRestartWithoutConnecting) {
  // The cancelled session keeps running, so the restart is still inside its wait when shutdown
  // arrives.
  sessions.slowEnd = true;
  storeGood();
  ASSERT_FALSE(send({.Op = "connect"}).second);
  ASSERT_TRUE(sessions.waitStarted(1));
  ASSERT_FALSE(send({.Op = "save", .Settings = kGood, .Reconnect = true}).second);
  ASSERT_TRUE(sessions.waitCancelled(1));  // the restart waits for the old connection now
  auto t0 = base::Clock::now();
  ctl->shutdown();
  EXPECT_LT(base::Clock::now() - t0, 10s);  // well before the restart's own 15 s
  EXPECT_EQ(ctl->restartTasks(), 0u);
  sessions.release();
  // The released session ends only now. A restart that had survived the shutdown would connect at
  // this point and raise the count to 2.
  mgr.WaitIdle(5s);
  EXPECT_FALSE(mgr.Active());
  EXPECT_EQ(sessions.count(), 1);  // nothing was connected behind the shutdown
}

TEST_F(ControlChannel, UnreadableKeyIsToldApartFromAMissingOne) {
  storeGood();
  std::filesystem::remove(serviceDataDir() / "psk.bin");
  // A directory can be opened but not read as a file, and that holds for root as well, whom
  // permission bits would not stop.
  std::filesystem::create_directory(serviceDataDir() / "psk.bin");
  auto [resp, err] = send({.Op = "connect"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "stored pre-shared key cannot be read");
  // The reason is in the log.
  std::string want = "level=WARN msg=\"Could not read the stored pre-shared key\" err=\"read " +
                     base::PathToUTF8(serviceDataDir() / "psk.bin") + ": Is a directory\"";
  EXPECT_NE(logText->str().find(want), std::string::npos) << logText->str();
  EXPECT_EQ(sessions.count(), 0);
}

TEST_F(ControlChannel, SavedValuesHaveNoBlanksAround) {
  Settings pasted{" vpn.example.org\t", "  pc-1 \n", false, true};
  ASSERT_FALSE(send({.Op = "save", .Settings = pasted, .PSK = kKey}).second);
  // Blanks, a tab and a line end around the values are gone, and the file below shows that they
  // were removed before storing, not just when loading.
  EXPECT_EQ(loadSettings().first, kGood);
  EXPECT_EQ(*base::ReadFile(serviceDataDir() / "config.json"), encodeSettings(kGood));
}

struct ControlChannelShortRestart : ControlChannel {
  // Only the restart's wait is shortened; the request limit keeps its default.
  void SetUp() override { start({.requestLimit = 15s, .restartWait = 300ms}); }
};

TEST_F(ControlChannelShortRestart, RestartGivesUpWhenTheOldConnectionLingers) {
  sessions.slowEnd = true;
  storeGood();
  ASSERT_FALSE(send({.Op = "connect"}).second);
  ASSERT_TRUE(sessions.waitStarted(1));
  ASSERT_FALSE(send({.Op = "save", .Settings = kGood, .Reconnect = true}).second);
  ASSERT_TRUE(sessions.waitCancelled(1));
  // After 300 ms the restart stops waiting and tries to connect anyway. The old session is still
  // active, so the manager refuses, and the log is the only place where that shows.
  EXPECT_TRUE(eventually([&] {
    return logText->str().find("level=WARN msg=\"Could not reconnect\" err=\"Already connected\"") != std::string::npos;
  })) << logText->str();
  EXPECT_EQ(sessions.count(), 1);
  sessions.release();
}

TEST(ControlClient, ServiceMissingWithinTheConnectTimeout) {
  TempDir tmp;
  std::string sock = base::PathToUTF8(tmp.path() / "nobody.sock");
  for (bool de : {false, true}) {
    german = de;
    auto t0 = base::Clock::now();
    auto [resp, err] = callPipe(sock, {.Op = "state"});
    EXPECT_LT(base::Clock::now() - t0, 3500ms);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), de ? "Dienst nicht erreichbar \u2013 bitte den Kestrune-Dienst installieren"
                                : "Service not reachable \u2013 please install the Kestrune service");
    EXPECT_EQ(resp, response{});
  }
  // The language is a global shared by the tests in this process, so it has to be set back.
  german = false;
  std::vector<std::pair<State, std::string>> seen;
  // Nobody trips this context: streamStatus makes one attempt, reports the failure as a single
  // status and returns. Trying again is the part of subscribe.
  streamStatus(base::Context(), [&](State s, const std::string& d) { seen.emplace_back(s, d); }, sock);
  EXPECT_EQ(seen, (std::vector<std::pair<State, std::string>>{
                      {State::Failed, "Service not reachable \u2013 please install the Kestrune service"}}));
}

TEST(ControlClient, RefusalOfAChangeIsShownInTheTraysLanguage) {
  TempDir tmp;
  std::string sock = base::PathToUTF8(tmp.path() / "refusing.sock");
  // The test plays the service itself, so it decides the exact words of the refusal.
  auto l = listenPipe(sock);
  ASSERT_TRUE(l.has_value());
  struct Case {
    bool de;
    std::string serviceSays;
    std::string shown;
  };
  const std::vector<Case> kCases = {
      {false, "Settings belong to another user; ask an administrator.",
       "Settings belong to another user; ask an administrator."},
      {true, "Settings belong to another user; ask an administrator.",
       "Die Einstellungen geh\u00f6ren einem anderen Benutzer; bitte wenden Sie sich an einen Administrator."},
      // Other texts of the service stay as they come.
      {true, "Already connected", "Already connected"},
  };
  for (const auto& c : kCases) {
    std::jthread service([&] {
      auto conn = (*l)->Accept();
      if (!conn) return;
      (*conn)->SetReadDeadline(base::Clock::now() + 10s);
      MessageReader r(**conn, 4096, 1 << 20);
      if (r.Next()) (void)(*conn)->Write(encodeResponse(response{.OK = false, .Error = c.serviceSays}));
      (*conn)->Close();
    });
    german = c.de;
    auto [resp, err] = callPipe(sock, {.Op = "save", .Settings = kGood});
    // Set back before the ASSERT, which could leave the test early.
    german = false;
    ASSERT_TRUE(err) << c.serviceSays;
    EXPECT_EQ(err.message(), c.shown);
    // Only the error is translated; the response keeps the service's own words.
    EXPECT_EQ(resp.Error, c.serviceSays);
  }
}

TEST(ControlClient, ExchangeLimitAppliesToASilentService) {
  TempDir tmp;
  std::string sock = base::PathToUTF8(tmp.path() / "silent.sock");
  auto l = listenPipe(sock);
  ASSERT_TRUE(l.has_value());
  std::shared_ptr<Conn> held;
  std::jthread acceptor([&] {
    // Keeping the connection in held is essential: if it were dropped, the client would see a
    // close instead of running into its limit.
    if (auto c = (*l)->Accept()) held = *c;  // accepts and never answers
  });
  ClientTimes t{.connectTimeout = 3s, .longExchange = 5s, .shortExchange = 200ms};
  auto t0 = base::Clock::now();
  auto [resp, err] = callPipe(sock, {.Op = "disconnect"}, t);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "i/o timeout");
  // The bound lies between the 200 ms and the 5 s limit, so it also shows that "disconnect" uses
  // the short one.
  EXPECT_LT(base::Clock::now() - t0, 2s);
  acceptor.join();
}

TEST(ControlClient, SubscribeComesBackWhenTheServiceStarts) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  std::string sock = base::PathToUTF8(tmp.path() / "later.sock");
  StatusLog statuses;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  ClientTimes t{.resubscribePause = 100ms};
  // Unlike streamStatus, subscribe goes on after a failure and tries again after each pause, here
  // 100 ms.
  std::jthread sub([&, ctx] { subscribe(ctx, statuses.fn(), sock, t); });
  ASSERT_TRUE(statuses.waitFor(State::Failed, "Service not reachable \u2013 please install the Kestrune service"));
  Manager mgr;
  controller ctl(base::log::Logger(), mgr);
  auto [sctx, stopServe] = base::WithCancel(base::Context());
  std::jthread server([&, sctx] { EXPECT_FALSE(ctl.serve(sctx, sock)); });
  // This manager has no onChange, so the status can only be the first message of the new stream,
  // not a broadcast.
  EXPECT_TRUE(statuses.waitFor(State::Disconnected, ""));
  auto t0 = base::Clock::now();
  cancel();
  sub.join();
  EXPECT_LT(base::Clock::now() - t0, 1s);
  stopServe();
}

// The tray's settings dialog against the real channel: Connect stores what was typed and
// starts a session; the status stream moves the dialog's buttons; Disconnect ends it.
TEST_F(ControlChannel, SettingsDialogConnectsAndDisconnectsThroughTheChannel) {
  testing::FakeToolkit tk;
  Tray tray(tk, logger);
  tray.call = [this](const request& r) { return send(r); };
  tray.loadLanguage = [] { return std::string("en"); };
  tray.saveLanguage = [](std::string_view) { return base::Error{}; };
  ASSERT_FALSE(tray.initTray());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Called on the subscription's thread; the tray gets the status through its asynchronous entry
  // and handles it when the test runs the posted work.
  OnStatus toTray = [&](State st, const std::string& d) { tray.onStatusAsync(st, d); };
  std::jthread sub([&, ctx] { streamStatus(ctx, toTray, sock, fast); });

  // Plays the user: it runs while openSettings is under way, so its assertions can end only this
  // function, not the test.
  tk.user = [&](testing::FakeDialog& d) {
    EXPECT_EQ(d.cues[Field::Psk], "Pre-shared key");  // nothing stored yet
    // The blanks are intended: the session must receive kGood, where they are gone.
    d.setText(Field::Server, "  vpn.example.org ");
    d.setText(Field::LocalID, "pc-1");
    d.setText(Field::Psk, kKey);
    d.click(Field::Connect);
    tk.runTasks();
    ASSERT_TRUE(sessions.waitStarted(1));
    // Each poll has to run the posted work itself, since statuses come in on another thread and
    // the dialog does not change until the work is run here.
    ASSERT_TRUE(eventually([&] {
      tk.runPosted();
      return d.text(Field::HeaderLabel) == "Status: Connecting";
    }));
    EXPECT_FALSE(d.isEnabled(Field::Connect));
    d.click(Field::Disconnect);
    ASSERT_TRUE(sessions.waitCancelled(1));
    ASSERT_TRUE(eventually([&] {
      tk.runPosted();
      return d.isEnabled(Field::Connect);
    }));
    EXPECT_TRUE(d.boxes.empty());
  };
  tray.openSettings();
  cancel();
  // Joined before the checks, so no further status reaches the tray while the test is finishing.
  sub.join();
  {
    std::lock_guard lk(sessions.m);
    EXPECT_EQ(sessions.settings, kGood);
    EXPECT_EQ(sessions.psk, kKey);
  }
}

}  // namespace
}  // namespace kestrune::app
