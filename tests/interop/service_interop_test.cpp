// The service role as a real process in the client namespace, driven over the real control
// socket, with the real engine against strongSwan: save, connect, the status stream, a ping
// through the tunnel, disconnect, a wrong key with growing pauses, a clean SIGTERM stop, and
// a SIGTERM while connected that leaves no route, adapter or resolver change behind.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <fstream>

#include "kestrunetray/ipc.h"
#include "tests/interop/checks.h"
#include "tests/interop/gateway.h"

namespace kestrune::interop {
namespace {

using namespace std::chrono_literals;
using app::State;

// The gateway's address on the link it shares with the client, the .1 host of the first network
// given to wireThreeHosts.
constexpr const char* kServiceGW = "172.31.248.1";
constexpr const char* kServicePSK = "kestrune-service-psk";

// The fixture runs one gateway and one service process per test. The tests send requests through
// call(), watch their effect through follow(), and check routes and pings from inside the client
// namespace.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    // After a skip or a failed assertion here gtest leaves out the test body but still runs
    // TearDown, which therefore has to cope with null pointers, an empty dir and pid 0.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The process id keeps namespaces, links and folders of parallel runs apart. Tests within one
    // run reuse the same names, so each TearDown has to remove them before the next SetUp.
    std::string tag = std::to_string(::getpid());
    gwNS = std::make_unique<NetNS>("ksg" + tag);
    clNS = std::make_unique<NetNS>("ksc" + tag);
    farNS = std::make_unique<NetNS>("ksf" + tag);
    ASSERT_TRUE(gwNS->ok() && clNS->ok() && farNS->ok());
    ASSERT_TRUE(wireThreeHosts(*clNS, *gwNS, *farNS, "s", tag, "172.31.248", "172.31.249"));
    dir = std::filesystem::temp_directory_path() / ("kestrune-svc-" + tag);
    std::filesystem::create_directories(dir / "data");
    // This file has to exist before startService, which bind-mounts it over /etc/resolv.conf.
    // StopWhileConnectedLeavesNothingBehind later compares its content with exactly this line.
    std::ofstream(dir / "resolv.conf") << "nameserver 192.0.2.53\n";
    gw = std::make_unique<Gateway>(*gwNS, dir / "gw");
    ASSERT_TRUE(gw->start(std::string("--psk ") + kServicePSK + " --pool 10.98.0.100-10.98.0.199 --dns 10.98.0.53"))
        << gw->startOutput();
    socket = (dir / "control.sock").string();
    // Comes last because the service needs the client namespace, the folder and the socket path. A
    // failed assertion inside it only returns from startService, yet the fatal failure still keeps
    // the test body from running.
    startService();
  }
  void TearDown() override {
    // The service stops first, while the gateway and the links still exist, so it can end its
    // tunnel in the normal way. The gateway goes before the namespace it was started in.
    stopService();
    gw.reset();
    farNS.reset();
    clNS.reset();
    gwNS.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Started the way systemd starts it: --service, with INVOCATION_ID set; its own view of
  // /etc/resolv.conf so the host's file is never touched.
  void startService() {
    // Every program in the chain (ip netns exec, unshare, sh, env) replaces itself with the next
    // one instead of forking. So pid ends up being the service itself, and both SIGTERM and the
    // exit status in stopService concern it directly, with no wrapper between. The private mount
    // propagation keeps the bind mount out of the host's mount table.
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string d = dir.string();
      std::string script = "mount --bind " + d + "/resolv.conf /etc/resolv.conf || exit 1; exec env INVOCATION_ID=test " +
                           "KESTRUNE_DATA_DIR=" + d + "/data KESTRUNE_LOG_DIR=" + d + "/logs KESTRUNE_CONFIG_DIR=" + d +
                           "/config KESTRUNE_CONTROL_SOCKET=" + socket + " " KESTRUNE_EXE " --service";
      ::execlp("ip", "ip", "netns", "exec", clNS->name().c_str(), "unshare", "--mount", "--propagation", "private", "sh",
               "-c", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Polls for at most 100 × 50 ms = 5 s; the socket file appearing is the sign that the service
    // can be called.
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); i++) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(socket)) << "the service did not open its control socket";
  }
  // SIGTERM; returns how long the service took to end.
  std::chrono::milliseconds stopService() {
    // Makes a second call harmless: after a test has stopped the service itself, TearDown gets a
    // zero duration and exitStatus stays as it was. It also matters for the kill below, since kill
    // with pid 0 would signal the test's own process group.
    if (pid <= 0) return {};
    auto start = std::chrono::steady_clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    // Allows 150 × 100 ms = 15 s, longer than the 10 s the tests accept, so a slow stop is
    // measured and reported before SIGKILL cuts it off. Until waitpid has collected the child its
    // pid cannot be reused, so the later SIGKILL cannot hit another process.
    for (int i = 0; i < 150; i++) {
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = 0;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      pid = 0;
    }
    // The raw waitpid status, to be read with WIFEXITED and WEXITSTATUS. After the SIGKILL
    // fallback WIFEXITED is false, so the tests' check for a clean exit fails.
    exitStatus = status;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  std::pair<app::response, base::Error> call(app::request r) { return app::callPipe(socket, r); }

  // The service's daily logs, for failure messages.
  std::string serviceLog() const {
    std::string out;
    std::error_code ec;
    // With the error code a missing log folder yields an empty string rather than an exception, so
    // a failure message can still be built when the service never logged.
    for (const auto& e : std::filesystem::directory_iterator(dir / "logs", ec)) {
      std::ifstream f(e.path());
      out.append(std::istreambuf_iterator<char>(f), {});
    }
    return out;
  }

  // Collects the status stream in the background.
  struct Stream {
    // Guards seen, which the stream thread appends to while the test thread searches it.
    std::mutex mu;
    // The whole history is kept and never trimmed. A state that lasted less than one polling
    // interval is still found, but so is one from before the wait began.
    std::vector<std::pair<State, std::string>> seen;
    base::CancelFunc stop;
    std::thread th;
    bool waitFor(const std::function<bool(State, const std::string&)>& pred, std::chrono::seconds limit) {
      auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        {
          // Held only for one pass over the history and released before the sleep, so the stream
          // thread can append. pred runs under the lock and must not call dump() or another wait,
          // which would lock mu again.
          std::lock_guard lk(mu);
          for (const auto& [s, d] : seen)
            if (pred(s, d)) return true;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }
    // Waits until pred has matched n entries.
    bool waitForCount(const std::function<bool(State, const std::string&)>& pred, size_t n, std::chrono::seconds limit) {
      // Needed for a state that has occurred before: after a reconnect the first Connected entry
      // is still in seen, so waitFor would return at once, whereas a count of 2 is reached only by
      // the second one.
      auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        {
          std::lock_guard lk(mu);
          size_t c = 0;
          for (const auto& [s, d] : seen) c += pred(s, d) ? 1 : 0;
          if (c >= n) return true;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }
    std::string dump() {
      std::lock_guard lk(mu);
      std::string out;
      for (const auto& [s, d] : seen) out += std::to_string(static_cast<int>(s)) + " " + d + "\n";
      return out;
    }
    ~Stream() {
      // Cancelling the context lets streamStatus return, and the join then makes sure the thread
      // no longer touches mu and seen when they are destroyed. Joining without the cancel could
      // wait for as long as the service keeps streaming.
      stop();
      th.join();
    }
  };
  std::unique_ptr<Stream> follow() {
    auto s = std::make_unique<Stream>();
    auto [ctx, cancel] = base::WithCancel(base::Context());
    s->stop = cancel;
    // The thread keeps a plain pointer: the Stream lives on the heap and does not move when the
    // unique_ptr is returned, and its destructor joins the thread before the object goes.
    Stream* raw = s.get();
    // The context is copied into the thread because the local one ends when follow() returns. The
    // socket path is read through this, so the stream has to end before the fixture does; as a
    // local of the test body it does.
    s->th = std::thread([this, raw, c = ctx] {
      app::streamStatus(c, [raw](State st, const std::string& d) {
        std::lock_guard lk(raw->mu);
        raw->seen.emplace_back(st, d);
      }, socket);
    });
    return s;
  }

  std::unique_ptr<NetNS> gwNS, clNS, farNS;
  std::unique_ptr<Gateway> gw;
  std::filesystem::path dir;
  std::string socket;
  // 0 means that no service is running; stopService sets it back once the child has been
  // collected.
  pid_t pid = 0;
  int exitStatus = -1;
};

app::Settings settings() { return app::Settings{kServiceGW, "client.test", false, true}; }

TEST_F(Service, ConnectPingDisconnectThroughTheControlSocket) {
  // The data folder is new for each test, so the service must start without a stored key.
  auto [state, err] = call({.Op = "state"});
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(state.HasPSK);

  // Opened before the first request, so that the short-lived "Attempt 1" state is recorded.
  auto stream = follow();
  // Saved without Reconnect, so the connection is asked for by a request of its own. The other
  // tests set Reconnect and send no connect.
  auto [saved, saveErr] = call({.Op = "save", .Settings = settings(), .PSK = kServicePSK});
  ASSERT_FALSE(saveErr) << saveErr.message();
  auto [conn, connErr] = call({.Op = "connect"});
  ASSERT_FALSE(connErr) << connErr.message();
  EXPECT_TRUE(stream->waitFor([](State s, const std::string& d) { return s == State::Connecting && d == "Attempt 1"; }, 10s))
      << stream->dump();
  ASSERT_TRUE(stream->waitFor(
      [](State s, const std::string& d) { return s == State::Connected && d.rfind("IP 10.98.0.", 0) == 0; }, 15s))
      << stream->dump() << gw->log();
  // The far host sits behind the gateway, so a reply shows that traffic really passes the tunnel
  // and not just that the status says Connected.
  EXPECT_EQ(clNS->exec("ping -c 2 -i 0.3 -W 2 10.98.0.2"), 0);
  // Kestrune is the adapter's name, which the route list shows as the device of each tunnel route.
  EXPECT_NE(clNS->output("ip -j route show").find("Kestrune"), std::string::npos);

  auto [disc, discErr] = call({.Op = "disconnect"});
  ASSERT_FALSE(discErr);
  ASSERT_TRUE(stream->waitFor([](State s, const std::string& d) { return s == State::Disconnected && d.empty(); }, 10s))
      << stream->dump();
  // The routes are read once, not polled, so the pause covers a removal that trails the status
  // message.
  std::this_thread::sleep_for(300ms);
  std::string routes = clNS->output("ip -j route show");
  EXPECT_EQ(routes.find("Kestrune"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("\"dst\":\"" + std::string(kServiceGW) + "\""), std::string::npos) << routes;  // pin removed

  // Stopped before the logs are read, since the last line looked for is the one written at
  // shutdown.
  auto took = stopService();
  EXPECT_LT(took, 10s);
  // Requires a normal exit with code 0; a process ended by the signal's default action would fail
  // here even though it stopped quickly.
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
  // The daily log: key=value lines, no secret.
  std::string logText;
  for (const auto& e : std::filesystem::directory_iterator(dir / "logs")) {
    std::ifstream f(e.path());
    logText.append(std::istreambuf_iterator<char>(f), {});
    EXPECT_EQ(e.path().filename().string().rfind("service-", 0), 0u);
  }
  EXPECT_NE(logText.find(" level=INFO msg=\"Service running\""), std::string::npos) << logText;
  EXPECT_NE(logText.find(" level=INFO msg=\"Tunnel routes applied\""), std::string::npos) << logText;
  EXPECT_NE(logText.find(" level=INFO msg=\"Service stopped\""), std::string::npos) << logText;
  EXPECT_EQ(logText.find(kServicePSK), std::string::npos);
}

TEST_F(Service, StopWhileConnectedLeavesNothingBehind) {
  auto stream = follow();
  // Saving with Reconnect is enough to bring the tunnel up.
  auto [saved, saveErr] = call({.Op = "save", .Settings = settings(), .PSK = kServicePSK, .Reconnect = true});
  ASSERT_FALSE(saveErr) << saveErr.message();
  ASSERT_TRUE(stream->waitFor(
      [](State s, const std::string& d) { return s == State::Connected && d.rfind("IP 10.98.0.", 0) == 0; }, 15s))
      << stream->dump() << gw->log();
  EXPECT_EQ(clNS->exec("ping -c 1 -W 2 10.98.0.2"), 0);
  // Shows that the tunnel routes were there, without which their absence after the stop would
  // prove nothing.
  std::string before = clNS->output("ip -j route show");
  ASSERT_NE(before.find("Kestrune"), std::string::npos) << before;
  // The gateway sits on the client's own link here, so no host route pins it; the pin's
  // removal is shown by the router's namespace tests.

  // SIGTERM with the tunnel up: the service reverts before it ends.
  auto took = stopService();
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
  std::string routes = clNS->output("ip -j route show");
  EXPECT_EQ(routes.find("Kestrune"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("\"dst\":\"" + std::string(kServiceGW) + "\""), std::string::npos) << routes;
  EXPECT_NE(clNS->exec("ip link show Kestrune >/dev/null 2>&1"), 0);  // the adapter is gone
  // This is the file the service saw as /etc/resolv.conf, so any DNS change it made and did not
  // undo would show up here.
  std::ifstream resolv(dir / "resolv.conf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(resolv), {}), "nameserver 192.0.2.53\n");
}

TEST_F(Service, WrongKeyRetriesWithGrowingPauses) {
  auto stream = follow();
  // The key differs from the gateway's, so each handshake reaches the gateway and fails at
  // authentication rather than by timeout.
  auto [saved, saveErr] = call({.Op = "save", .Settings = settings(), .PSK = "not-the-key", .Reconnect = true});
  ASSERT_FALSE(saveErr) << saveErr.message();
  ASSERT_TRUE(stream->waitFor(
      [](State s, const std::string& d) {
        return s == State::Reconnecting && d.rfind("Handshake failed: ", 0) == 0 &&
               d.find("authentication failed") != std::string::npos &&
               d.find("\xE2\x80\x93 retrying in 5s") != std::string::npos;
      },
      15s))
      << stream->dump();
  // The announced pause is 5 s, so the 10 s limit leaves room for it and for the start of the next
  // attempt.
  ASSERT_TRUE(stream->waitFor([](State s, const std::string& d) { return s == State::Connecting && d == "Attempt 2"; },
                              10s))
      << stream->dump();
  // The second failure has to double the pause from 5 s to 10 s. Only the announcement is awaited,
  // not the pause itself, so the service is stopped while it waits to retry.
  EXPECT_TRUE(stream->waitFor(
      [](State s, const std::string& d) {
        return s == State::Reconnecting && d.find("\xE2\x80\x93 retrying in 10s") != std::string::npos;
      },
      10s))
      << stream->dump();
  EXPECT_LT(stopService(), 10s);
}

bool connected(State s, const std::string& d) { return s == State::Connected && d.rfind("IP 10.98.0.", 0) == 0; }
bool networkChanged(State s, const std::string& d) { return s == State::Reconnecting && d == "Network changed"; }

TEST_F(Service, LosingTheAddressReconnectsAtOnceAndComesBackWithIt) {
  // The client's end of the link to the gateway; wireThreeHosts forms the name from the prefix "s"
  // passed in SetUp, a "c" and the tag.
  std::string dev = "sc" + std::to_string(::getpid());
  auto stream = follow();
  auto [saved, saveErr] = call({.Op = "save", .Settings = settings(), .PSK = kServicePSK, .Reconnect = true});
  ASSERT_FALSE(saveErr) << saveErr.message();
  ASSERT_TRUE(stream->waitFor(connected, 15s)) << stream->dump() << gw->log();

  // The link loses its address: no waiting for the gateway to fall silent.
  ASSERT_EQ(clNS->exec("ip addr flush dev " + dev), 0);
  ASSERT_TRUE(stream->waitFor(networkChanged, 10s)) << stream->dump();
  // The limit of 5 s asks for a prompt new attempt. It cannot succeed while the link has no
  // address, but it must be made.
  ASSERT_TRUE(stream->waitFor([](State s, const std::string& d) { return s == State::Connecting && d == "Attempt 2"; },
                              5s))
      << stream->dump();

  // The address returns: a later attempt brings the tunnel up again.
  ASSERT_EQ(clNS->exec("ip addr add 172.31.248.2/24 dev " + dev), 0);
  // Flushing the last address also removed the routes over this link, so the default route has to
  // be set again.
  ASSERT_EQ(clNS->exec("ip route replace default via 172.31.248.1"), 0);
  // Counts to 2 because the Connected entry from before the loss is still in the history. The 30 s
  // leave time for failed attempts and their pauses.
  ASSERT_TRUE(stream->waitForCount(connected, 2, 30s)) << stream->dump() << gw->log();
  EXPECT_EQ(clNS->exec("ping -c 2 -i 0.3 -W 2 10.98.0.2"), 0);
  EXPECT_LT(stopService(), 10s);
}

TEST_F(Service, ANewAddressWithMobikeKeepsTheTunnel) {
  std::string dev = "sc" + std::to_string(::getpid());
  // Both addresses lie in the same /24, so .3 is added as a secondary of .2. Without this setting
  // the kernel would delete .3 together with .2 and leave the link without an address.
  ASSERT_EQ(clNS->exec("sysctl -qw net.ipv4.conf." + dev + ".promote_secondaries=1"), 0);
  auto stream = follow();
  auto [saved, saveErr] = call({.Op = "save", .Settings = settings(), .PSK = kServicePSK, .Reconnect = true});
  ASSERT_FALSE(saveErr) << saveErr.message();
  ASSERT_TRUE(stream->waitFor(connected, 15s)) << stream->dump() << gw->log();

  // The new address comes before the old one goes, so the link is never without one. That is what
  // sets this case apart from the flush in the previous test.
  ASSERT_EQ(clNS->exec("ip addr add 172.31.248.3/24 dev " + dev), 0);
  ASSERT_EQ(clNS->exec("ip addr del 172.31.248.2/24 dev " + dev), 0);
  ASSERT_EQ(clNS->exec("ip route replace default via 172.31.248.1"), 0);
  // The gateway learns the new address from the move; no new handshake.
  ASSERT_TRUE(eventually([&] { return gw->swanctl("--list-sas").find("172.31.248.3") != std::string::npos; }, 20s))
      << gw->swanctl("--list-sas") << stream->dump();
  // A request the gateway sent to the old address just as it went is resent to the new one
  // only after its retransmission timeout; until then the gateway may hold back its side.
  EXPECT_TRUE(eventually([&] { return clNS->exec("ping -c 1 -W 1 10.98.0.2 >/dev/null") == 0; }, 30s))
      << serviceLog() << gw->log() << gw->swanctl("--list-sas");
  // The gateway has counted one IKE_SA_INIT request since it started in SetUp; a reconnect instead
  // of a move would make it 2.
  EXPECT_EQ(gw->counters()["ike-init-in-req"], 1u);
  // Looks through the whole history and then waits one more second, so a reconnect at any point of
  // the test, or slightly late, is caught.
  EXPECT_FALSE(stream->waitFor(networkChanged, 1s)) << stream->dump();
  EXPECT_LT(stopService(), 10s);
}

TEST_F(Service, ANewAddressWithoutMobikeAtTheGatewayReconnects) {
  // The gateway from SetUp ends before its replacement is created, so two never run in the same
  // namespace. The service is already up but has no saved settings yet, so it holds no connection
  // that the swap could break.
  gw.reset();
  gw = std::make_unique<Gateway>(*gwNS, dir / "gw-nomobike");
  ASSERT_TRUE(gw->start(std::string("--psk ") + kServicePSK + " --pool 10.98.0.100-10.98.0.199 --dns 10.98.0.53 --no-mobike"))
      << gw->startOutput();
  std::string dev = "sc" + std::to_string(::getpid());
  ASSERT_EQ(clNS->exec("sysctl -qw net.ipv4.conf." + dev + ".promote_secondaries=1"), 0);
  auto stream = follow();
  auto [saved, saveErr] = call({.Op = "save", .Settings = settings(), .PSK = kServicePSK, .Reconnect = true});
  ASSERT_FALSE(saveErr) << saveErr.message();
  ASSERT_TRUE(stream->waitFor(connected, 15s)) << stream->dump() << gw->log();

  // A renewal hands out another address: the new one comes, the old one goes.
  ASSERT_EQ(clNS->exec("ip addr add 172.31.248.3/24 dev " + dev), 0);
  ASSERT_EQ(clNS->exec("ip addr del 172.31.248.2/24 dev " + dev), 0);
  ASSERT_EQ(clNS->exec("ip route replace default via 172.31.248.1"), 0);
  // The same address change as in the MOBIKE test, with the opposite outcome: here the service has
  // to report the change and dial again.
  ASSERT_TRUE(stream->waitFor(networkChanged, 10s)) << stream->dump();
  ASSERT_TRUE(stream->waitForCount(connected, 2, 20s)) << stream->dump() << gw->log();
  EXPECT_EQ(clNS->exec("ping -c 2 -i 0.3 -W 2 10.98.0.2"), 0);
  std::string sas = gw->swanctl("--list-sas");
  // The new SA must come from .3, which shows that the second connection was set up from the new
  // address.
  EXPECT_NE(sas.find("172.31.248.3"), std::string::npos) << sas;
  EXPECT_LT(stopService(), 10s);
}

}  // namespace
}  // namespace kestrune::interop
