/*
 * Exercises Manager::session with a fake engine, route operations and network, mostly through
 * connect so that the retry loop and its statuses take part. The journal records route and engine
 * operations in one sequence, `statuses` holds what the observer received, and `logs` holds the
 * log text. Sessions started by connect run on the manager's thread, so tests poll with a limit
 * for a state or a count, then stop the manager and wait until it is idle before they read the
 * journal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "engine/internal/ikev2/ike/client.h"
#include "kestrunetray/i18n.h"
#include "kestrunetray/session_fakes.h"
#include "kestrunetray/vpn.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeOps;
using testing::FakeSession;
using testing::Journal;
using testing::result;

struct SessionTest : ::testing::Test {
  SessionTest() : logs(std::make_shared<base::StringWriter>()) {
    m.log = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logs, base::log::Level::Debug));
    m.onChange = [this](const Status& s) {
      std::lock_guard lk(mu);
      statuses.push_back(s);
    };
    // Reads failRoute when a session asks for its operations, so a test can change the outcome
    // from one session to the next.
    m.routerOps = [this] { return std::make_shared<FakeOps>(journal, failRoute); };
    // Without this the retry loop would have no session function and report an error on each
    // attempt.
    m.runSession = [this](const base::Context& t, const Settings& s, const std::string& k) { return m.session(t, s, k); };
    // Ignores the requested time and waits for the stop, up to an hour: after an ordinary failure
    // the manager stays in Reconnecting instead of dialling again.
    m.pause = [](const base::Context& ctx, std::chrono::nanoseconds) { return ctx.WaitFor(1h); };
  }
  // Looks only at the latest status, for about 2.5 s (500 rounds of 5 ms), so a state that is
  // passed through quickly can be missed. The sleep is outside the lock to let the observer
  // append.
  bool waitFor(State st) {
    for (int i = 0; i < 500; i++) {
      {
        std::lock_guard lk(mu);
        if (!statuses.empty() && statuses.back().state == st) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<Status> seen() {
    std::lock_guard lk(mu);
    return statuses;
  }

  Journal journal;
  bool failRoute = false;
  std::shared_ptr<base::StringWriter> logs;
  std::mutex mu;
  std::vector<Status> statuses;
  // Declared last and so destroyed first: its destructor joins the task while the journal, the
  // mutex and the status list used by the callbacks still exist.
  Manager m;
};

TEST_F(SessionTest, ConnectedThenStopRevertsBeforeClosing) {
  std::shared_ptr<FakeSession> engine;
  ikev2::Config seen;
  m.dial = [&](const base::Context&, const ikev2::Config& cfg) -> base::Result<client::Dialed> {
    seen = cfg;
    engine = std::make_shared<FakeSession>(journal);
    // result(false) leaves out the netmask, which leads to the /24 fallback checked below;
    // result(true) brings 255.255.0.0.
    return client::Dialed{engine, result(false)};
  };
  ASSERT_FALSE(m.connect(Settings{" vpn.example\t", "  pc.example ", false, true}, "k3y"));
  ASSERT_TRUE(waitFor(State::Connected));
  EXPECT_EQ(m.Status(), (Status{State::Connected, "IP 10.20.30.201"}));
  EXPECT_EQ(seen.Server, "vpn.example");  // what passed the check, without the blanks
  EXPECT_EQ(seen.LocalID, "pc.example");
  EXPECT_EQ(seen.PSK, "k3y");
  EXPECT_EQ(seen.Port, 500);
  EXPECT_EQ(seen.TUNName, "Kestrune");
  m.stop();
  // stop only signals. The revert, the close and the final status are certain to be done once the
  // manager is idle.
  m.WaitIdle(5s);
  EXPECT_EQ(seen.PSK, "k3y");
  EXPECT_EQ(m.Status(), (Status{State::Disconnected, ""}));
  auto j = journal.get();
  ASSERT_GE(j.size(), 4u);
  EXPECT_EQ(j[0], "address 10.20.30.201 255.255.255.0");  // the /24 fallback
  // The clean-up order shows in the last two entries: the route to the gateway is removed while
  // the engine session is still open.
  EXPECT_EQ(j[j.size() - 2], "unpin 198.51.100.1");
  EXPECT_EQ(j.back(), "close session");
  std::string l = logs->str();
  EXPECT_NE(l.find("level=WARN msg=\"Server did not supply a netmask, using /24\" ip=10.20.30.201"), std::string::npos)
      << l;
  EXPECT_NE(l.find("msg=\"IKEv2 tunnel established\" tun=Kestrune ip=10.20.30.201 gateway=198.51.100.1"),
            std::string::npos);
  EXPECT_NE(l.find("msg=\"Tunnel routes applied\" ip=10.20.30.201 mask=255.255.255.0 dns=[10.20.30.1]"),
            std::string::npos)
      << l;
  EXPECT_EQ(l.find("k3y"), std::string::npos);  // the key never reaches the log
}

TEST_F(SessionTest, HandshakeAndRoutingFailuresAndServerEnd) {
  int calls = 0;
  std::shared_ptr<FakeSession> engine;
  // False means the pause ran its full length, so the next attempt follows at once.
  m.pause = [](const base::Context&, std::chrono::nanoseconds) { return false; };
  m.dial = [&](const base::Context&, const ikev2::Config&) -> base::Result<client::Dialed> {
    // One outcome per attempt: a refused handshake, a routing failure, a session that ends by
    // itself, then the stop.
    switch (++calls) {
      case 1: return base::Fail(errors::New("ikev2: connect: IKE_SA_INIT: server rejected SA_INIT: notify 14"));
      case 2:
        failRoute = true;
        engine = std::make_shared<FakeSession>(journal);
        return client::Dialed{engine, result(true)};
      case 3:
        failRoute = false;
        engine = std::make_shared<FakeSession>(journal);
        engine->end();  // the gateway goes away at once
        return client::Dialed{engine, result(true)};
      // Called on the manager's own thread, which works because stop cancels without joining. The
      // loop checks the token before the error, so "stopped" is not reported and the last status
      // is Disconnected.
      default: m.stop(); return base::Fail(errors::New("stopped"));
    }
  };
  ASSERT_FALSE(m.connect(Settings{"vpn", "pc", false, true}, "k"));
  m.WaitIdle(5s);
  auto s = seen();
  std::vector<std::string> reconnecting;
  for (const auto& st : s) {
    if (st.state == State::Reconnecting) reconnecting.push_back(st.detail);
  }
  ASSERT_EQ(reconnecting.size(), 3u);
  EXPECT_EQ(reconnecting[0],
            "Handshake failed: ikev2: connect: IKE_SA_INIT: server rejected SA_INIT: notify 14 \xE2\x80\x93 retrying in 5s");
  // Still 5 s: the failed handshake doubled the pause to 10 s, but a routing failure counts as an
  // established tunnel and sets it back. The third session does the same.
  EXPECT_EQ(reconnecting[1], "Routing failed: pin route to server 198.51.100.1: route add: refused \xE2\x80\x93 retrying in 5s");
  EXPECT_EQ(reconnecting[2], "Server ended the session \xE2\x80\x93 retrying in 5s");
  EXPECT_EQ(s.back(), (Status{State::Disconnected, ""}));
  // The routing failure still closed the engine session after the partial revert.
  auto j = journal.get();
  EXPECT_NE(std::find(j.begin(), j.end(), "close session"), j.end());
  // The first attempt got no engine session and left no entry, so the front one belongs to the
  // second.
  EXPECT_EQ(j.front(), "address 10.20.30.201 255.255.0.0");  // the server's own mask
}

// TCP is tried only when the setting says the gateway takes it, and only after UDP got no
// answer at all: a gateway that answered (and refused) is not asked again over TCP.
TEST_F(SessionTest, TCPFallbackOnlyAfterSilenceAndOnlyWhenSet) {
  // Wraps the timeout error, so errors::Is finds it beneath the text; the refusal below has no
  // such cause.
  const base::Error silence = base::Errorf("ikev2: connect: IKE_SA_INIT: read udp 192.0.2.1:1->198.51.100.1:500: {}",
                                           base::wrap(ike::ErrIOTimeout));
  const base::Error refused = errors::New("ikev2: connect: IKE_SA_INIT: server rejected SA_INIT: notify 14");
  struct Case {
    const char* name;
    bool fallback;
    base::Error udp;
    bool wantTCP;
  };
  const Case kCases[] = {
      {"setting off", false, silence, false},
      {"no answer", true, silence, true},
      {"an answer", true, refused, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<ikev2::Config> dials;
    m.dial = [&](const base::Context&, const ikev2::Config& cfg) -> base::Result<client::Dialed> {
      dials.push_back(cfg);
      // UDP fails with the case's error and TCP succeeds, so a session is established exactly when
      // the fallback was tried.
      if (!cfg.TCP) return base::Fail(c.udp);
      auto engine = std::make_shared<FakeSession>(journal);
      engine->end();
      return client::Dialed{engine, result(true)};
    };
    Settings s{"vpn", "pc", false, true, c.fallback};
    // Called directly on the test's thread, without the retry loop, so the dials counted are those
    // of a single session. The engine has already ended, so the wait inside returns at once.
    auto [established, err] = m.session(base::Context(), s, "k");
    EXPECT_EQ(established, c.wantTCP) << err.message();
    ASSERT_EQ(dials.size(), c.wantTCP ? 2u : 1u);
    EXPECT_FALSE(dials[0].TCP);
    EXPECT_EQ(dials[0].Port, 500);
    if (c.wantTCP) {
      EXPECT_TRUE(dials[1].TCP);
      EXPECT_EQ(dials[1].Port, 0);  // the gateway's TCP port, 4500
      EXPECT_NE(logs->str().find("msg=\"No answer over UDP; trying TCP\" server=vpn"), std::string::npos) << logs->str();
    }
  }
}

// The host's network as the test changes it: each change is followed by one route lookup,
// whose answers are given in turn.
struct FakeNetwork {
  std::mutex mu;
  std::function<void()> changed;
  std::vector<base::Result<base::IPAddr>> answers;
  std::atomic<int> lookups{0};

  void install(Manager& m) {
    m.network.settle = 0ms;
    m.network.watch = [this](const base::Context& ctx, const std::function<void()>& f) {
      {
        std::lock_guard lk(mu);
        changed = f;
      }
      // Waits with mu released, or change could not get at the callback. When the session's
      // context ends, the callback is cleared, so that change cannot call into a session that is
      // over.
      ctx.WaitFor(1h);
      std::lock_guard lk(mu);
      changed = nullptr;
      return base::Error();
    };
    m.network.localFor = [this](const base::IPAddr&) {
      std::lock_guard lk(mu);
      size_t i = static_cast<size_t>(lookups++);
      // Past the end the last answer repeats: with two answers, the third lookup (i = 2) gets
      // answers[1]. The list must hold at least one.
      return answers.at(std::min(i, answers.size() - 1));
    };
  }
  // Waits up to about 10 s for a session to start watching. The callback runs under mu, so it
  // cannot be cleared meanwhile, but it must not look up a route itself, which would lock mu
  // again.
  bool change() {
    for (int i = 0; i < 2000; i++) {
      {
        std::lock_guard lk(mu);
        if (changed) {
          changed();
          return true;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The count runs over all sessions and includes the lookup each one makes before its routes are
  // applied.
  bool lookedUp(int n) {
    for (int i = 0; i < 2000 && lookups.load() < n; i++) std::this_thread::sleep_for(5ms);
    return lookups.load() >= n;
  }
};

TEST_F(SessionTest, ANewAddressMovesTheTunnelAndALostPathReconnectsAtOnce) {
  const base::IPAddr home = *base::IPAddr::Parse("192.168.1.20");
  const base::IPAddr cafe = *base::IPAddr::Parse("10.40.0.7");
  FakeNetwork net;
  // In order: the first session's start, the move to the café, the lost path, and the start of the
  // second session.
  net.answers = {home, cafe, base::Fail(base::Error::New("connect: Network is unreachable")), home};
  net.install(m);
  std::atomic<int> pauses{0};
  m.pause = [&](const base::Context& ctx, std::chrono::nanoseconds) {
    pauses++;
    return ctx.WaitFor(1h);
  };
  std::atomic<int> dials{0};
  m.dial = [&](const base::Context&, const ikev2::Config&) -> base::Result<client::Dialed> {
    dials++;
    return client::Dialed{std::make_shared<FakeSession>(journal), result(true)};
  };
  ASSERT_FALSE(m.connect(Settings{"vpn", "pc", false, true}, "k"));
  ASSERT_TRUE(waitFor(State::Connected));

  // Home to café: the session moves and stays up.
  ASSERT_TRUE(net.change());
  // Waits until the first change has been looked up, so that the two changes are not taken as one.
  ASSERT_TRUE(net.lookedUp(2));
  // The path is gone: the session ends and the next one starts without a pause.
  ASSERT_TRUE(net.change());
  // The fourth lookup belongs to the second session, after Reconnecting and Connecting were
  // published; without this wait, the next line could be satisfied by the first session's
  // Connected.
  ASSERT_TRUE(net.lookedUp(4));
  ASSERT_TRUE(waitFor(State::Connected));
  m.stop();
  // The network, the counters and the dial lambda refer to this test's locals, so the task must
  // have ended before they go.
  m.WaitIdle(5s);

  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(pauses.load(), 0);
  auto j = journal.get();
  // The new address called for one move; the lost path ended the session without trying another.
  EXPECT_EQ(std::count(j.begin(), j.end(), "roam"), 1);
  std::vector<Status> want = {{State::Connecting, "Attempt 1"}, {State::Connected, "IP 10.20.30.201"},
                              {State::Reconnecting, "Network changed"}, {State::Connecting, "Attempt 2"},
                              {State::Connected, "IP 10.20.30.201"}, {State::Disconnected, ""}};
  EXPECT_EQ(seen(), want);
  std::string l = logs->str();
  EXPECT_NE(l.find("no route to the gateway 198.51.100.1 any more: connect: Network is unreachable"),
            std::string::npos)
      << l;
}

TEST_F(SessionTest, ANewAddressTheSessionCannotMoveToReconnectsAtOnce) {
  FakeNetwork net;
  // The second answer also serves the next session, which therefore starts from 10.40.0.7.
  net.answers = {*base::IPAddr::Parse("192.168.1.20"), *base::IPAddr::Parse("10.40.0.7")};
  net.install(m);
  std::atomic<int> dials{0};
  m.dial = [&](const base::Context&, const ikev2::Config&) -> base::Result<client::Dialed> {
    auto s = std::make_shared<FakeSession>(journal);
    s->failRoam(errors::New("ikev2: MOBIKE was not negotiated with the server"));
    dials++;
    return client::Dialed{s, result(true)};
  };
  ASSERT_FALSE(m.connect(Settings{"vpn", "pc", false, true}, "k"));
  ASSERT_TRUE(waitFor(State::Connected));
  ASSERT_TRUE(net.change());
  // The fixture's pause would hold the loop for an hour, so a second dial within these 10 s or so
  // shows that the failed move skipped it.
  for (int i = 0; i < 2000 && dials.load() < 2; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(dials.load(), 2);
  m.stop();
  m.WaitIdle(5s);
  std::string l = logs->str();
  EXPECT_NE(l.find("local address changed from 192.168.1.20 to 10.40.0.7: ikev2: MOBIKE was not negotiated with the "
                   "server"),
            std::string::npos)
      << l;
}

}  // namespace
}  // namespace kestrune::app
