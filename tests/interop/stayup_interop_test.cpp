// The tunnel stays up against a real strongSwan gateway: both ends rekey the Child SA and
// the IKE SA while traffic runs (also at the same moment), the gateway checks liveness on
// an idle tunnel, ends the IKE SA, vanishes and comes back, demands a cookie, the path
// loses 30 % of the datagrams, and a clean stop leaves the gateway without an SA.
//
// Every case has its own client, gateway and far-host namespaces. The cases that need a
// minute of gateway timers run side by side, so that minute is spent once. Rekeys and
// connections are counted by the gateway itself (swanctl --counters, --list-sas); its log
// is read only for what it does not count (collisions, cookies, messages it could not parse).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>

#include "engine/client/client.h"
#include "engine/dataplane/client_router.h"
#include "engine/dataplane/client_router_linux.h"
#include "engine/ikev2/dial.h"
#include "kestrunetray/vpn.h"
#include "tests/interop/checks.h"
#include "tests/interop/gateway.h"
#include "tests/interop/routes.h"
#include "tests/interop/lossy_relay.h"

namespace kestrune::interop {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kStayUpPSK = "kestrune-stayup-psk";
constexpr const char* kStayUpNet = "172.31.250";
constexpr const char* kStayUpGW = "172.31.250.1";
constexpr const char* kStayUpFar = "10.98.0.2";
constexpr const char* kRelay = "172.31.250.3";
constexpr uint8_t kCreateChildSA = 36;

// One client, gateway and far host, wired like a home network, with a strongSwan gateway
// of its own. letter keeps the namespace and interface names of parallel sites apart.
class Site {
 public:
  Site(char letter, const std::filesystem::path& top)
      : tag_(std::string(1, letter) + std::to_string(::getpid())),
        gwNS("kug" + tag_),
        clNS("kuc" + tag_),
        farNS("kuf" + tag_),
        dir(top / std::string(1, letter)) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
    ok = gwNS.ok() && clNS.ok() && farNS.ok() && wireThreeHosts(clNS, gwNS, farNS, "u", tag_, kStayUpNet, "172.31.251");
    gw = std::make_unique<Gateway>(gwNS, dir / "gw");
  }
  ~Site() { gw.reset(); }

  bool startGateway(const std::string& extra) {
    options_ = std::string("--psk ") + kStayUpPSK + " --pool 10.98.0.100-10.98.0.199 --dns 10.98.0.53 " + extra;
    return gw->start(options_);
  }
  bool restartGateway() { return gw->start(options_); }

  struct Up {
    std::shared_ptr<client::Session> session;
    client::Result result;
    std::unique_ptr<dataplane::ClientRouter> router;
  };

  std::shared_ptr<dataplane::RouterOps> routerOps() const {
    dataplane::LinuxRouterOptions ro;
    ro.resolvConfPath = (dir / "resolv.conf").string();
    ro.resolvedRunning = [] { return false; };
    return dataplane::NewLinuxRouterOps(ro);
  }

  // Dials from the client namespace; with routes, applies them as the desktop session does.
  base::Result<Up> dial(const std::function<void(ikev2::Config&)>& tweak = {}, bool routes = true,
                        const std::string& server = kStayUpGW) {
    base::Result<Up> out = base::Fail(errors::New("not run"));
    inside(clNS, [&] {
      ikev2::Config cfg;
      cfg.Server = server;
      cfg.PSK = kStayUpPSK;
      cfg.LocalID = "client.test";
      cfg.TUNName = "kutun";
      cfg.Logger = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logs, base::log::Level::Debug));
      if (tweak) tweak(cfg);
      auto d = ikev2::Dial(base::Context(), cfg);
      if (!d) {
        out = base::Fail(d.error());
        return;
      }
      Up up{d->first, d->second, nullptr};
      if (routes) {
        auto router = applyTunnelRoutes(up.result, routerOps());
        if (!router) {
          (void)up.session->Close();
          out = base::Fail(router.error());
          return;
        }
        up.router = std::move(*router);
      }
      out = std::move(up);
    });
    return out;
  }
  void close(Up& up) {
    inside(clNS, [&] {
      if (up.router) {
        EXPECT_FALSE(up.router->Revert());
      }
      EXPECT_FALSE(up.session->Close());
    });
  }

  // The session has not ended on its own.
  static bool running(client::Session& s) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 10ms);
    return errors::Is(s.Wait(ctx), base::ErrDeadlineExceeded);
  }

  // The IKE SAs the gateway lists as established, and their text.
  size_t establishedIKESAs(std::string* listing = nullptr) const {
    std::string out = gw->swanctl("--list-sas");
    if (listing) *listing = out;
    return count(out, ", ESTABLISHED, IKEv2");
  }

  std::string clientLog() const { return logs->str(); }

  // After a close: the gateway took the client's goodbye, a Delete of the IKE SA it could
  // parse, and found nothing it could not parse before it.
  void checkGoodbye() {
    EXPECT_TRUE(eventually([&] { return gw->log().find("received DELETE for IKE_SA") != std::string::npos; }, 5s))
        << "the gateway got no Delete it could read:\n"
        << gw->log();
    EXPECT_EQ(gw->log().find("message parsing failed"), std::string::npos)
        << "the gateway could not parse a message of the client:\n"
        << gw->log();
  }

  // A relay on another address of the client host (kRelay) to the gateway's IKE ports; the
  // client reaches the gateway through it when it dials kRelay.
  std::unique_ptr<LossyRelay> relay(unsigned lossPercent, uint32_t seed) {
    if (clNS.exec(std::string("ip addr add ") + kRelay + "/32 dev lo") != 0) return nullptr;
    std::unique_ptr<LossyRelay> r;
    inside(clNS, [&] {
      r = std::make_unique<LossyRelay>(kRelay, kStayUpGW, std::vector<LossyRelay::Port>{{500, 500}, {4500, 4500}},
                                       lossPercent, seed);
    });
    return r;
  }

 private:
  std::string tag_;

 public:
  NetNS gwNS, clNS, farNS;
  std::filesystem::path dir;
  std::unique_ptr<Gateway> gw;
  std::shared_ptr<base::StringWriter> logs = std::make_shared<base::StringWriter>();
  bool ok = false;

 private:
  std::string options_;
};

class StayUp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    top = std::filesystem::temp_directory_path() / ("kestrune-stayup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(top);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
  }
  std::filesystem::path top;
};

// A minute of a running tunnel with the gateway's and the client's timers.
struct Minute {
  const char* name;
  std::string gateway;              // gw.sh options
  std::chrono::seconds childRekey;  // the client's own periods; 0 = the one-hour default
  std::chrono::seconds ikeRekey;
  bool traffic;  // a ping every 0.2 s for the minute; else the tunnel stays idle
  // The gateway's rekey requests are held up on the way, so the client's own rekey request
  // (due a moment later) crosses them: each end sees the other's request while its own is
  // outstanding.
  bool cross;
  // What the gateway must have counted by the end.
  uint64_t childRekeys, ikeRekeys, livenessChecks;
};

const std::vector<Minute>& minutes() {
  // The IKE SA period is 16 s, not 15: strongSwan loses a Child SA rekey that falls due in
  // the same moment as an IKE SA rekey ("CHILD_SA ... not found for rekey") and lets that
  // Child SA expire, and 10 and 15 meet at 30 s.
  static const std::vector<Minute> rows = {
      {"the gateway rekeys and checks liveness under traffic", "--child-rekey 10 --ike-rekey 16 --dpd 5", 0s, 0s, true,
       false, 4, 3, 0},
      // An AEAD IKE suite here; the others run the default (AES-CBC with HMAC).
      {"the client rekeys on its own timers", "--ike-proposals aes256gcm16-prfsha256-x25519", 5s, 8s, true, false, 8, 5,
       0},
      // The same periods on both ends, so their rekeys fall due together.
      {"both ends rekey at once", "--child-rekey 10 --ike-rekey 16", 10s, 16s, true, true, 4, 3, 0},
      {"the gateway checks an idle tunnel", "--dpd 5", 0s, 0s, false, false, 0, 0, 8},
  };
  return rows;
}

void runMinute(const Minute& c, Site& site) {
  SCOPED_TRACE(c.name);
  ASSERT_TRUE(site.ok) << "namespace setup failed";
  ASSERT_TRUE(site.startGateway(c.gateway)) << site.gw->startOutput();
  std::unique_ptr<LossyRelay> relay;
  if (c.cross) {
    relay = site.relay(0, 1);
    ASSERT_TRUE(relay && relay->ok()) << (relay ? relay->error() : "no relay address");
    // The client's timers start a moment after the gateway's, well within this.
    relay->holdGatewayRequests(kCreateChildSA, 2s);
  }
  auto up = site.dial(
      [&](ikev2::Config& cfg) {
        if (c.childRekey.count()) cfg.RekeyInterval = c.childRekey;
        if (c.ikeRekey.count()) cfg.IKERekeyInterval = c.ikeRekey;
      },
      true, c.cross ? kRelay : kStayUpGW);
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << site.clientLog() << "\n" << site.gw->log();

  if (c.traffic) {
    PingResult p = ping(site.clNS, kStayUpFar, 300, "0.2");
    EXPECT_EQ(p.sent, 300) << p.out;
    // At most 1 % lost across all the rekeys.
    EXPECT_GE(p.received, 297) << p.out << "\n" << site.clientLog() << "\n" << site.gw->log();
  } else {
    std::this_thread::sleep_for(60s);
    EXPECT_EQ(ping(site.clNS, kStayUpFar, 3, "0.2").received, 3);
  }
  EXPECT_TRUE(Site::running(*up->session)) << site.clientLog();

  // One IKE SA with the client's address, reached by rekeys: the client authenticated once.
  // (Right at a rekey the old SA is listed for a moment beside the new one.)
  std::string listing;
  EXPECT_TRUE(eventually([&] { return site.establishedIKESAs(&listing) == 1; }, 10s)) << listing;
  EXPECT_NE(listing.find("[" + up->result.AssignedIP.String() + "]"), std::string::npos) << listing;
  auto n = site.gw->counters();
  EXPECT_EQ(n["ike-init-in-req"], 1u) << "the client dialled again";
  EXPECT_EQ(n["ike-auth-in-req"], 1u) << "the client authenticated again";
  EXPECT_GE(n["child-rekey"], c.childRekeys) << site.gw->swanctl("--counters") << site.clientLog();
  EXPECT_GE(n["ike-rekey-init"] + n["ike-rekey-resp"], c.ikeRekeys) << site.gw->swanctl("--counters");
  if (c.livenessChecks) {
    // On an idle tunnel without rekeys the gateway's only requests are liveness checks.
    EXPECT_GE(n["info-out-req"], c.livenessChecks) << site.gw->swanctl("--counters");
    EXPECT_GE(n["info-in-resp"] + 1, n["info-out-req"]) << "liveness checks went unanswered";
  }
  if (c.cross) {
    std::string gwLog = site.gw->log();
    EXPECT_GT(relay->held(), 0u);
    EXPECT_NE(gwLog.find("collision"), std::string::npos) << "no rekey crossed the gateway's:\n" << gwLog;
    std::printf("[ %s ] %llu rekey requests of the gateway held up; %zu log lines of the gateway on collisions\n",
                c.name, static_cast<unsigned long long>(relay->held()), count(gwLog, "collision"));
  }
  site.close(*up);
  site.checkGoodbye();
}

// The gateway is killed and started again, empty. The connection manager notices the silence,
// ends the session and connects again by itself.
void gatewayComesBack(Site& site) {
  SCOPED_TRACE("the gateway vanishes and comes back");
  ASSERT_TRUE(site.ok) << "namespace setup failed";
  ASSERT_TRUE(site.startGateway("")) << site.gw->startOutput();

  std::mutex mu;
  std::vector<app::Status> seen;
  auto after = [&](size_t from, const std::function<bool(const app::Status&)>& pred) -> std::optional<size_t> {
    std::lock_guard lk(mu);
    for (size_t i = from; i < seen.size(); i++)
      if (pred(seen[i])) return i;
    return std::nullopt;
  };
  auto dump = [&] {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& s : seen) out += s.Text() + "\n";
    return out;
  };
  app::Manager m(base::log::Logger(std::make_shared<base::log::KeyValueHandler>(site.logs, base::log::Level::Debug)));
  m.onChange = [&](const app::Status& s) {
    std::lock_guard lk(mu);
    seen.push_back(s);
  };
  m.routerOps = [&] { return site.routerOps(); };
  m.runSession = [&](const base::Context& t, const app::Settings& s, const std::string& psk) {
    return m.session(t, s, psk);
  };
  // The connection task is started from inside the client namespace and stays there.
  inside(site.clNS, [&] { EXPECT_FALSE(m.connect(app::Settings{kStayUpGW, "client.test", false, true}, kStayUpPSK)); });

  auto connected = [](const app::Status& s) { return s.state == app::State::Connected; };
  std::optional<size_t> first;
  ASSERT_TRUE(eventually([&] { return (first = after(0, connected)).has_value(); }, 30s)) << dump();
  EXPECT_EQ(ping(site.clNS, kStayUpFar, 2, "0.2").received, 2);

  site.gw->kill();
  auto killed = Clock::now();
  ASSERT_TRUE(site.restartGateway()) << site.gw->startOutput();
  std::optional<size_t> lost, again;
  ASSERT_TRUE(eventually(
      [&] {
        return (lost = after(*first, [](const auto& s) { return s.state == app::State::Reconnecting; })).has_value();
      },
      180s))
      << dump() << site.clientLog();
  EXPECT_TRUE(dump().find("gateway not responding") != std::string::npos ||
              site.clientLog().find("gateway not responding") != std::string::npos)
      << dump() << site.clientLog();
  ASSERT_TRUE(eventually([&] { return (again = after(*lost, connected)).has_value(); }, 60s))
      << dump() << site.clientLog() << site.gw->log();
  std::printf("[ the gateway vanishes and comes back ] connected again %lld s after the kill\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - killed).count()));
  EXPECT_EQ(ping(site.clNS, kStayUpFar, 2, "0.2").received, 2) << dump();

  m.stop();
  m.WaitIdle(15s);
  EXPECT_FALSE(m.Active());
  EXPECT_EQ(m.Status().state, app::State::Disconnected);
}

// Waits for the engine: client rekey timers, answers to the gateway's requests, the
// liveness check that ends a silent session.
TEST_F(StayUp, AMinuteOfRekeysLivenessChecksAndAGatewayRestart) {
  std::vector<std::unique_ptr<Site>> sites;
  char letter = 'a';
  for (size_t i = 0; i <= minutes().size(); i++) sites.push_back(std::make_unique<Site>(letter++, top));
  {
    std::vector<std::jthread> runs;
    for (size_t i = 0; i < minutes().size(); i++) runs.emplace_back([&, i] { runMinute(minutes()[i], *sites[i]); });
    runs.emplace_back([&] { gatewayComesBack(*sites.back()); });
  }
}

// An IKE_SA_INIT request that the gateway answers and then waits on: a half-open IKE SA.
std::vector<uint8_t> halfOpenInit() {
  // clang-format off
  std::vector<uint8_t> m = {
      // header: SPIi, SPIr 0, next SA, version 2.0, IKE_SA_INIT, initiator, ID 0, length
      0x6b, 0x75, 0x68, 0x61, 0x6c, 0x66, 0x6f, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 33, 0x20, 34, 0x08, 0, 0, 0, 0, 0, 0,
      0, 0,
      // SA: one IKE proposal, AES-GCM-16 256, PRF-HMAC-SHA2-256, Curve25519
      34, 0, 0, 40, 0, 0, 0, 36, 1, 1, 0, 3, 3, 0, 0, 12, 1, 0, 0, 20, 0x80, 0x0e, 0x01, 0x00, 3, 0, 0, 8, 2, 0, 0, 5,
      0, 0, 0, 8, 4, 0, 0, 31,
      // KE: group 31, the curve's base point as the public value
      40, 0, 0, 40, 0, 31, 0, 0, 9};
  // clang-format on
  m.resize(m.size() + 31, 0);
  // Nonce
  for (uint8_t b : {0, 0, 0, 36}) m.push_back(b);
  for (int i = 0; i < 32; i++) m.push_back(static_cast<uint8_t>(0xa0 + i));
  m[27] = static_cast<uint8_t>(m.size());
  return m;
}

// Waits for the engine: COOKIE, answers to the gateway's Delete, Delete of the IKE SA on close.
TEST_F(StayUp, CookieGatewayItsDeleteAndACleanStop) {
  Site site('g', top);
  ASSERT_TRUE(site.ok) << "namespace setup failed";
  ASSERT_TRUE(site.startGateway("--cookies")) << site.gw->startOutput();

  // One half-open IKE SA at the gateway makes it demand a cookie from the next initiator.
  bool answered = false;
  inside(site.clNS, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(500);
    ::inet_pton(AF_INET, kStayUpGW, &to.sin_addr);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto init = halfOpenInit();
    ::sendto(fd, init.data(), init.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    uint8_t buf[2048];
    answered = ::recv(fd, buf, sizeof buf, 0) > 28 && buf[18] == 34 && (buf[19] & 0x20);
    ::close(fd);
  });
  ASSERT_TRUE(answered) << site.gw->log();

  auto up = site.dial();
  ASSERT_TRUE(up.has_value()) << up.error().message() << "\n" << site.clientLog() << "\n" << site.gw->log();
  EXPECT_NE(site.gw->log().find("sending COOKIE notify"), std::string::npos) << "no cookie was demanded";
  EXPECT_EQ(ping(site.clNS, kStayUpFar, 3, "0.2").received, 3);

  // The gateway ends the IKE SA: the client answers its Delete and the session ends.
  std::smatch id;
  std::string listing = site.gw->swanctl("--list-sas");
  ASSERT_TRUE(std::regex_search(listing, id, std::regex(R"(gw: #(\d+), ESTABLISHED)"))) << listing;
  std::string term = site.gw->swanctl("--terminate --ike-id " + id[1].str() + " --timeout 10");
  EXPECT_NE(term.find("terminate completed successfully"), std::string::npos) << term << site.gw->log();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 15s);
  auto terminated = Clock::now();
  base::Error ended = up->session->Wait(ctx);
  EXPECT_FALSE(errors::Is(ended, base::ErrDeadlineExceeded)) << "the session outlived the gateway's Delete";
  std::printf(
      "[ the gateway's Delete ] the session ended %lld ms after swanctl --terminate returned: %s\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - terminated).count()),
      ended.message().c_str());
  site.close(*up);

  // A clean stop deletes the IKE SA at the gateway.
  auto again = site.dial();
  ASSERT_TRUE(again.has_value()) << again.error().message() << "\n" << site.clientLog();
  ASSERT_TRUE(eventually([&] { return site.gw->swanctl("--list-sas").find("client.test") != std::string::npos; }, 5s));
  site.close(*again);
  auto closed = Clock::now();
  bool gone = eventually(
      [&] {
        listing = site.gw->swanctl("--list-sas");
        return listing.find("client.test") == std::string::npos;
      },
      2s);
  EXPECT_TRUE(gone) << "the gateway still holds the client's SA "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed).count()
                    << " ms after the stop:\n"
                    << listing;
  site.checkGoodbye();
}

// Waits for the engine: retransmission of the handshake requests.
TEST_F(StayUp, ThirtyPercentLossStillConnects) {
  Site site('l', top);
  ASSERT_TRUE(site.ok) << "namespace setup failed";
  ASSERT_TRUE(site.startGateway("")) << site.gw->startOutput();
  auto relay = site.relay(30, 20261215);
  ASSERT_TRUE(relay && relay->ok()) << (relay ? relay->error() : "no relay address");

  int good = 0;
  std::string failures;
  for (int i = 0; i < 10; i++) {
    auto up = site.dial({}, false, kRelay);
    if (!up) {
      failures += "connect " + std::to_string(i + 1) + ": " + up.error().message() + "\n";
      continue;
    }
    good++;
    site.close(*up);
  }
  uint64_t lost = relay->dropped(), all = lost + relay->forwarded();
  std::printf("[ lossy path ] %d of 10 connects, %llu of %llu datagrams dropped\n", good,
              static_cast<unsigned long long>(lost), static_cast<unsigned long long>(all));
  EXPECT_GE(good, 9) << failures << site.clientLog();
  EXPECT_GE(lost * 5, all) << "the relay lost less than it should";
}

}  // namespace
}  // namespace kestrune::interop
