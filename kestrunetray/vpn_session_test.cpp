#include <gtest/gtest.h>

#include <condition_variable>

#include "kestrunetray/i18n.h"
#include "kestrunetray/vpn.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;

// Everything the fakes do, in order, so tests can check the clean-up order.
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return lines;
  }
};

class FakeSession : public client::Session {
 public:
  explicit FakeSession(Journal& j) : j_(j) {}
  base::Error Wait(const base::Context& ctx) override {
    std::unique_lock lk(mu_);
    while (!ended_ && !ctx.Done()) {
      lk.unlock();
      ctx.WaitFor(5ms);
      lk.lock();
    }
    if (ended_) return endErr_;
    return ctx.Err();
  }
  base::Error Close() override {
    j_.add("close session");
    return {};
  }
  void end(base::Error e = {}) {
    std::lock_guard lk(mu_);
    ended_ = true;
    endErr_ = std::move(e);
  }

 private:
  Journal& j_;
  std::mutex mu_;
  bool ended_ = false;
  base::Error endErr_;
};

class FakeOps : public dataplane::RouterOps {
 public:
  explicit FakeOps(Journal& j, bool failRoute = false) : j_(j), failRoute_(failRoute) {}
  base::Result<int> interfaceIndex(const std::string&) override { return 7; }
  base::Error setIPv4Address(const dataplane::Link&, const base::IPAddr& ip, const base::IPAddr& m) override {
    j_.add("address " + ip.String() + " " + m.String());
    return {};
  }
  base::Error addIPv6Address(const dataplane::Link&, const base::IPAddr&, int) override { return {}; }
  base::Error setDNSServer(const dataplane::Link&, const base::IPAddr& s, bool) override {
    j_.add("dns " + s.String());
    return {};
  }
  base::Error addDNSServer(const dataplane::Link&, const base::IPAddr&, int) override { return {}; }
  base::Error setInterfaceMetric(const dataplane::Link&) override { return {}; }
  base::Error addTunnelRoute(const dataplane::Link&, const std::string&) override { return {}; }
  base::Error deleteTunnelRoute(const dataplane::Link&, const std::string&) override { return {}; }
  base::Result<dataplane::hostRoute> routeTo(const base::IPAddr&) override {
    return dataplane::hostRoute{*base::IPAddr::Parse("172.31.0.1"), 2, false};
  }
  base::Error pinHostRoute(const base::IPAddr& d, const base::IPAddr&, int) override {
    if (failRoute_) return errors::New("route add: refused");
    j_.add("pin " + d.String());
    return {};
  }
  base::Error unpinHostRoute(const base::IPAddr& d, const base::IPAddr&, int) override {
    j_.add("unpin " + d.String());
    return {};
  }
  base::Error addExclusion(const base::Prefix&, const base::IPAddr&, int) override { return {}; }
  base::Error deleteExclusion(const base::Prefix&, const base::IPAddr&, int) override { return {}; }

 private:
  Journal& j_;
  bool failRoute_;
};

struct SessionTest : ::testing::Test {
  SessionTest() : logs(std::make_shared<base::StringWriter>()) {
    m.log = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logs, base::log::Level::Debug));
    m.onChange = [this](const Status& s) {
      std::lock_guard lk(mu);
      statuses.push_back(s);
    };
    m.routerOps = [this] { return std::make_shared<FakeOps>(journal, failRoute); };
    m.runSession = [this](const base::Context& t, const Settings& s, const std::string& k) { return m.session(t, s, k); };
    m.pause = [](const base::Context& ctx, std::chrono::nanoseconds) { return ctx.WaitFor(1h); };
  }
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
  Manager m;
};

client::Result result(bool withMask) {
  client::Result r;
  r.TUNName = "Kestrune";
  r.AssignedIP = base::IPAddr::V4(10, 20, 30, 201);
  if (withMask) r.Netmask = base::MaskV4(16);
  r.Gateway = base::IPAddr::V4(198, 51, 100, 1);
  r.DNS = {base::IPAddr::V4(10, 20, 30, 1)};
  return r;
}

TEST_F(SessionTest, ConnectedThenStopRevertsBeforeClosing) {
  std::shared_ptr<FakeSession> engine;
  ikev2::Config seen;
  m.dial = [&](const base::Context&, const ikev2::Config& cfg) -> base::Result<client::Dialed> {
    seen = cfg;
    engine = std::make_shared<FakeSession>(journal);
    return client::Dialed{engine, result(false)};
  };
  ASSERT_FALSE(m.connect(Settings{"vpn.example ", "pc.example", false, true}, "k3y"));
  ASSERT_TRUE(waitFor(State::Connected));
  EXPECT_EQ(m.Status(), (Status{State::Connected, "IP 10.20.30.201"}));
  EXPECT_EQ(seen.Server, "vpn.example ");  // exactly as stored
  EXPECT_EQ(seen.LocalID, "pc.example");
  EXPECT_EQ(seen.PSK, "k3y");
  EXPECT_EQ(seen.Port, 500);
  EXPECT_EQ(seen.TUNName, "Kestrune");
  m.stop();
  m.WaitIdle(5s);
  EXPECT_EQ(seen.PSK, "k3y");
  EXPECT_EQ(m.Status(), (Status{State::Disconnected, ""}));
  auto j = journal.get();
  ASSERT_GE(j.size(), 4u);
  EXPECT_EQ(j[0], "address 10.20.30.201 255.255.255.0");  // the /24 fallback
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
  m.pause = [](const base::Context&, std::chrono::nanoseconds) { return false; };
  m.dial = [&](const base::Context&, const ikev2::Config&) -> base::Result<client::Dialed> {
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
  EXPECT_EQ(reconnecting[1], "Routing failed: pin route to server 198.51.100.1: route add: refused \xE2\x80\x93 retrying in 5s");
  EXPECT_EQ(reconnecting[2], "Server ended the session \xE2\x80\x93 retrying in 5s");
  EXPECT_EQ(s.back(), (Status{State::Disconnected, ""}));
  // The routing failure still closed the engine session after the partial revert.
  auto j = journal.get();
  EXPECT_NE(std::find(j.begin(), j.end(), "close session"), j.end());
  EXPECT_EQ(j.front(), "address 10.20.30.201 255.255.0.0");  // the server's own mask
}

}  // namespace
}  // namespace kestrune::app
