/*
 * Checks installation, start-type handling, command arguments and the service host without
 * registering a real unit. The platform's systemctl is a recorder: its scripted answers drive the
 * code, and its call list is compared afterwards. The host tests share a fixture in which store()
 * writes settings, make() builds a host around a fake engine, and polling helpers wait for the
 * host's threads before results are asserted. The fakes write a journal that shows what was
 * dialled, reverted and closed, and in which order.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/run_cmd.h"
#include "kestrunetray/config.h"
#include "kestrunetray/entry.h"
#include "kestrunetray/ipc.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/service.h"
#include "kestrunetray/session_fakes.h"
#include "kestrunetray/testutil.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeOps;
using testing::FakeSession;
using testing::Journal;
using testing::ScopedFolders;
using testing::TempDir;

// Holds both the script and the transcript of the fake systemctl. The platform's lambdas refer to
// it, so it must outlive each ServicePlatform copied from that platform, including the one inside
// the host.
struct Recorded {
  std::vector<std::string> calls;
  std::vector<std::string> said;
  std::string enabledAnswer = "enabled";
  // Counts down and is not refilled. With 2, the first two polls succeed and the third fails; a
  // later uninstall on the same record sees a stopped unit at its first poll.
  int activePolls = 2;  // is-active answers "active" this many times
};

ServicePlatform fakePlatform(const TempDir& tmp, Recorded& rec) {
  ServicePlatform p;
  p.unitPath = base::PathToUTF8(tmp.path() / "kestrune.service");
  p.executable = "/opt/kestrune/bin/kestrune";
  p.say = [&rec](const std::string& s) { rec.said.push_back(s); };
  p.run = [&rec](const std::string& prog, const std::vector<std::string>& args) -> base::Result<std::string> {
    std::string line = prog;
    for (const auto& a : args) line += " " + a;
    rec.calls.push_back(line);
    if (args[0] == "is-active") {
      if (rec.activePolls-- > 0) return std::string("active\n");
      // The failed result is what ends the wait loop in uninstallService; a success would make it
      // sleep 200 ms and ask again.
      return base::Fail(errors::New("systemctl is-active kestrune.service: exit status 3: inactive"));
    }
    if (args[0] == "is-enabled") {
      if (rec.enabledAnswer == "enabled") return std::string("enabled\n");
      // With the answer "disabled" the message ends in ": disabled", the text startsAutomatically
      // looks for to tell a disabled unit from a failed query.
      return base::Fail(errors::New("systemctl is-enabled kestrune.service: exit status 1: " + rec.enabledAnswer));
    }
    return std::string();
  };
  return p;
}

TEST(ServiceInstall, UnitFileAndSystemctlCalls) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  Recorded rec;
  ServicePlatform p = fakePlatform(tmp, rec);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means the installation
  // succeeded.
  ASSERT_FALSE(installService(p));
  std::ifstream f(p.unitPath);
  std::string unit((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(unit,
            "# Manages the IKEv2/IPsec connection to the Lanterra for the Kestrune tray app.\n"
            "[Unit]\n"
            "Description=Kestrune IKEv2 Service\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/opt/kestrune/bin/kestrune --service\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=15\n"
            "NoNewPrivileges=yes\n"
            "CapabilityBoundingSet=CAP_NET_ADMIN\n"
            "ProtectHome=yes\n"
            "PrivateTmp=yes\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"systemctl daemon-reload", "systemctl enable --now kestrune.service"}));
  EXPECT_EQ(rec.said, (std::vector<std::string>{"Installed and started the Kestrune service"}));
  auto logs = logDir();
  EXPECT_EQ(std::filesystem::status(*logs).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));

  // A second install changes nothing and says so.
  rec.calls.clear();
  base::Error again = installService(p);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.message(), "The Kestrune service is already installed");
  // The check for an existing unit file returns before the first systemctl call, so the list stays
  // empty.
  EXPECT_TRUE(rec.calls.empty());
  // The space makes unitFile quote the path; unquoted, systemd would take /opt/my as the program
  // and the rest as arguments.
  EXPECT_NE(unitFile("/opt/my apps/kestrune").find("ExecStart=\"/opt/my apps/kestrune\" --service\n"),
            std::string::npos);
  // A program kept in a home folder must still be able to start.
  EXPECT_NE(unitFile("/home/ana/bin/kestrune").find("ProtectHome=read-only\n"), std::string::npos);
}

// systemd itself reads the unit without a complaint (each one would be a setting it ignores).
TEST(ServiceInstall, SystemdAcceptsTheUnit) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir tmp;
  // ExecStart must name a program that exists: this test's own.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string path = base::PathToUTF8(tmp.path() / "kestrune.service");
  // The temporary stream is closed at the end of this statement, so the whole unit is written
  // before systemd-analyze reads it.
  std::ofstream(path) << unitFile(self);
  auto out = base::runCmd(analyze, {"verify", "--man=no", path});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "");
}

TEST(ServiceInstall, UninstallStopsWaitsAndRemoves) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  Recorded rec;
  ServicePlatform p = fakePlatform(tmp, rec);
  // Nothing is installed yet, so the call returns at the missing unit file, before it reaches
  // systemctl.
  EXPECT_EQ(uninstallService(p).message(), "The Kestrune service is not installed");
  ASSERT_FALSE(installService(p));
  rec.calls.clear();
  ASSERT_FALSE(uninstallService(p));
  // With activePolls at 2, is-active succeeds at 2 and at 1 and fails at 0, which gives three
  // polls between stop and disable. The unit is disabled before its file is removed, and
  // daemon-reload follows the removal.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{
                           "systemctl stop kestrune.service", "systemctl is-active kestrune.service",
                           "systemctl is-active kestrune.service", "systemctl is-active kestrune.service",
                           "systemctl disable kestrune.service", "systemctl daemon-reload"}));
  EXPECT_FALSE(std::filesystem::exists(p.unitPath));
}

TEST(ServiceInstall, StartTypeFollowsEnablement) {
  TempDir tmp;
  Recorded rec;
  ServicePlatform p = fakePlatform(tmp, rec);
  EXPECT_EQ(startsAutomatically(p), true);
  rec.enabledAnswer = "disabled";
  // The fake returns an error here, and startsAutomatically turns it into the value false.
  EXPECT_EQ(startsAutomatically(p), false);
  // This message lacks ": disabled", so the failure is passed on and not mistaken for an on-demand
  // start type.
  rec.enabledAnswer = "Failed to get unit file state: No such file";
  EXPECT_FALSE(startsAutomatically(p).has_value());
  rec.calls.clear();
  ASSERT_FALSE(setStartType(p, false));
  ASSERT_FALSE(setStartType(p, true));
  EXPECT_EQ(rec.calls,
            (std::vector<std::string>{"systemctl disable kestrune.service", "systemctl enable kestrune.service"}));
}

TEST(Entry, CommandsAndRoles) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  Recorded rec;
  ServicePlatform p = fakePlatform(tmp, rec);
  EXPECT_EQ(runCommand("--INSTALL", p), 0);  // any letter case
  EXPECT_TRUE(std::filesystem::exists(p.unitPath));
  EXPECT_EQ(runCommand("--Uninstall", p), 0);
  EXPECT_FALSE(std::filesystem::exists(p.unitPath));
  rec.calls.clear();
  EXPECT_EQ(runCommand("--service", p), 0);  // typed by a user: nothing happens
  EXPECT_EQ(runCommand("--help", p, true), 0);
  EXPECT_TRUE(rec.calls.empty());

  // The exit status tells success from failure; a quiet command reports on standard
  // error what the message box would have shown.
  struct {
    const char* argument;
    int status;
    const char* said;  // the last line on standard error
  } quiet[] = {
      {"--install", 0, "The Kestrune service was installed and started."},
      {"--install", 1, "The Kestrune service is already installed"},
      {"--uninstall", 0, "The Kestrune service was removed."},
      {"--uninstall", 1, "The Kestrune service is not installed"},
  };
  // The rows depend on their order because they share one unit path: the first install creates the
  // file, the second finds it, the first uninstall removes it and the second finds nothing.
  for (const auto& c : quiet) {
    SCOPED_TRACE(c.argument);
    rec.said.clear();
    EXPECT_EQ(runCommand(c.argument, p, true), c.status);
    ASSERT_FALSE(rec.said.empty());
    // Only the last line is compared, because a successful installService says a line of its own
    // before the command reports its result.
    EXPECT_EQ(rec.said.back(), c.said);
  }

  // Only a --service process started by systemd takes the service role.
  testing::ScopedEnv none("INVOCATION_ID", std::nullopt);
  // The variable is cleared first because the test run may itself have been started by systemd,
  // which would set it.
  EXPECT_FALSE(isServiceProcess({"kestrune", "--service"}));
  testing::ScopedEnv id("INVOCATION_ID", "0123456789abcdef");
  EXPECT_TRUE(isServiceProcess({"kestrune", "--service"}));
  EXPECT_FALSE(isServiceProcess({"kestrune"}));
  EXPECT_FALSE(isServiceProcess({"kestrune", "--install"}));
}

// The service between its start and its stop, over a real control socket, with a fake
// engine and router (the manager's own session runs) and a fake systemctl.
struct ServiceHostTest : ::testing::Test {
  TempDir tmp;
  ScopedFolders folders{tmp.path()};
  Recorded rec;
  std::shared_ptr<base::StringWriter> logText = std::make_shared<base::StringWriter>();
  base::log::Logger logger{std::make_shared<base::log::KeyValueHandler>(logText, base::log::Level::Debug)};
  std::string sock = base::PathToUTF8(tmp.path() / "run" / "control.sock");
  Journal journal;
  std::unique_ptr<ServiceHost> host;

  // A session's end can be held back: the connection task then outlives its stop.
  std::mutex m;
  std::condition_variable cv;
  bool holdEnd = false;
  bool held = false;

  // Builds the host and swaps in the fakes. It must run before host->start(), since a connection
  // made at startup already uses these hooks.
  void make(std::chrono::nanoseconds stopWait = 10s) {
    host = std::make_unique<ServiceHost>(logger, fakePlatform(tmp, rec),
                                         ServiceHostOptions{.pipeName = sock, .stopWait = stopWait});
    Manager& mgr = host->manager();
    mgr.dial = [this](const base::Context&, const ikev2::Config& cfg) -> base::Result<client::Dialed> {
      // The "dial " prefix is what dials() counts, and the server name shows which settings were
      // used.
      journal.add("dial " + cfg.Server);
      return client::Dialed{std::make_shared<FakeSession>(journal), testing::result(true)};
    };
    mgr.routerOps = [this] { return std::make_shared<FakeOps>(journal); };
    // Whatever length the manager asks for, the pause becomes a wait of up to an hour on the
    // context, far longer than a test runs.
    mgr.pause = [](const base::Context& ctx, std::chrono::nanoseconds) { return ctx.WaitFor(1h); };
    // Replaces the hook set by the ServiceHost constructor but still calls the real session. By
    // the time the hold is reached, that session has finished its cleanup, yet the manager's task
    // is still running.
    mgr.runSession = [this, &mgr](const base::Context& t, const Settings& s, const std::string& k) {
      auto r = mgr.session(t, s, k);
      std::unique_lock lk(m);
      if (holdEnd) {
        held = true;
        cv.notify_all();
        // The wait gives up the mutex, so release() can take it and clear the flag; the predicate
        // guards against spurious wakeups.
        cv.wait(lk, [&] { return !holdEnd; });
      }
      return r;
    };
  }
  // Harmless when nothing is held, which lets TearDown call it after every test.
  void release() {
    std::lock_guard lk(m);
    holdEnd = false;
    cv.notify_all();
  }
  bool waitHeld() {
    std::unique_lock lk(m);
    return cv.wait_for(lk, 10s, [&] { return held; });
  }
  bool waitConnected() {
    // 2000 polls of 5 ms allow about ten seconds before the test gives up.
    for (int i = 0; i < 2000; i++) {
      if (host->manager().Status().state == State::Connected) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // The channel serves from its own task; a request before its socket exists finds no service.
  bool waitServing() {
    for (int i = 0; i < 2000 && !std::filesystem::exists(sock); i++) std::this_thread::sleep_for(5ms);
    return std::filesystem::exists(sock);
  }
  int dials() {
    int n = 0;
    for (const auto& l : journal.get()) n += l.starts_with("dial ");
    return n;
  }
  // A failed ASSERT leaves only this helper, not the calling test. The key text is the one
  // TearDown searches the log for.
  void store(const Settings& s, bool key) {
    ASSERT_FALSE(saveSettings(s));
    if (key) {
      ASSERT_FALSE(savePSK("k3y"));
    }
  }
  void TearDown() override {
    // Destroying the host waits for the connection task, so a task still held would block the
    // reset below forever.
    release();
    // The host has to go here and not with the fixture's members: m and cv are declared after it
    // and would be destroyed first, while the connection task may still use them.
    host.reset();
    EXPECT_EQ(logText->str().find("k3y"), std::string::npos);
  }
};

TEST_F(ServiceHostTest, StartAdoptsTheStartTypeAndConnectsWhenAsked) {
  struct Case {
    const char* name;
    std::optional<Settings> stored;
    bool key;
    std::string enabledAnswer;
    bool wantDial;
    bool wantStartWithWindows;
  };
  // The two booleans in Settings are ConnectOnStart and StartWithWindows. In "set to manual
  // elsewhere" the stored true meets the answer "disabled" and is saved as false. In "incomplete
  // settings" the same answer changes nothing, because start() skips the synchronisation when
  // validation fails.
  const std::vector<Case> kCases = {
      {"connect on start", Settings{"vpn.example.org", "pc-1", true, true}, true, "enabled", true, true},
      {"connect on start, no key", Settings{"vpn.example.org", "pc-1", true, true}, false, "enabled", false, true},
      {"set to manual elsewhere", Settings{"vpn.example.org", "pc-1", false, true}, true, "disabled", false, false},
      {"set to automatic elsewhere", Settings{"vpn.example.org", "pc-1", true, false}, true, "enabled", true, true},
      {"incomplete settings", Settings{"", "pc-1", true, true}, true, "disabled", false, true},
      {"nothing stored", std::nullopt, false, "disabled", false, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folders, so settings or a key stored by one row cannot satisfy the
    // next.
    TempDir caseDir;
    ScopedFolders caseFolders(caseDir.path());
    if (c.stored) store(*c.stored, c.key);
    rec.enabledAnswer = c.enabledAnswer;
    logText = std::make_shared<base::StringWriter>();
    // The logger is rebuilt as well, because the old handler still writes to the previous case's
    // text.
    logger = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logText, base::log::Level::Debug));
    make();
    host->start();
    // Stopping at once could close the manager before it dials, so a case that expects a
    // connection waits for it first.
    if (c.wantDial) {
      EXPECT_TRUE(waitConnected());
      EXPECT_EQ(journal.get().front(), "dial vpn.example.org");
    }
    host->stop();
    // Counted after the stop, when no further dial can begin.
    EXPECT_EQ(dials(), c.wantDial ? 1 : 0);
    EXPECT_EQ(loadSettings().first.StartWithWindows, c.wantStartWithWindows);
    // Nothing to say about a connection that was not asked for or had no key.
    EXPECT_EQ(logText->str().find("Could not connect at service startup"), std::string::npos) << logText->str();
    // The old host must end before its folders disappear, and before the journal is cleared
    // without a lock of its own.
    host.reset();
    journal.lines.clear();
  }
}

TEST_F(ServiceHostTest, StopWhileConnectedRemovesTheRoutesAndClosesTheChannel) {
  store(Settings{"vpn.example.org", "pc-1", true, true}, true);
  make();
  host->start();
  ASSERT_TRUE(waitConnected());
  ASSERT_TRUE(waitServing());
  auto [resp, err] = callPipe(sock, {.Op = "state"});
  ASSERT_FALSE(err) << err.message();
  host->stop();
  EXPECT_EQ(host->manager().Status(), (Status{State::Disconnected, ""}));
  auto j = journal.get();
  // Guards the indexing below: with fewer than two entries, size() - 2 would wrap around to a huge
  // index.
  ASSERT_GE(j.size(), 3u);
  EXPECT_EQ(j[j.size() - 2], "unpin 198.51.100.1");  // routes reverted, then the engine closed
  EXPECT_EQ(j.back(), "close session");
  // stop() joins the server thread, so the socket can be checked at once without polling.
  EXPECT_FALSE(std::filesystem::exists(sock));
}

TEST_F(ServiceHostTest, ConnectArrivingAfterStopStartsNothing) {
  // A "connect" whose handler was still on its way when the service stopped.
  store(Settings{"vpn.example.org", "pc-1", false, true}, true);
  make();
  host->start();
  host->stop();
  // The controller survives stop() and goes only with the host. Valid settings and a key are
  // stored, so the closed manager is the one thing left to refuse the call.
  base::Error e = host->control().connectStored();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "connection manager closed");
  EXPECT_FALSE(host->manager().Active());
  EXPECT_EQ(dials(), 0);
}

TEST_F(ServiceHostTest, StopWhileARestartWaitsStartsNoNewConnection) {
  store(Settings{"vpn.example.org", "pc-1", true, true}, true);
  make();
  host->start();
  ASSERT_TRUE(waitConnected());
  ASSERT_TRUE(waitServing());
  {
    // Set only once connected and before the save, so the hold catches the end of the old
    // connection.
    std::lock_guard lk(m);
    holdEnd = true;
  }
  // Saving with reconnect: the restart stops the connection and waits for it to end.
  auto [resp, err] =
      callPipe(sock, {.Op = "save", .Settings = Settings{"other.example.org", "pc-1", true, true}, .Reconnect = true});
  // The reply arrives although the old connection cannot finish yet, so the restart is not carried
  // out within the request.
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(waitHeld());
  // stop() blocks for up to its ten-second wait while the session is held, so it needs a thread of
  // its own.
  std::jthread stopper([&] { host->stop(); });
  // Once the stop has begun, the manager takes no connection any more...
  for (int i = 0; i < 2000; i++) {
    // The probe's error text is the visible sign that close() has taken effect; releasing earlier
    // could let the restart connect before the stop.
    base::Error probe = host->manager().connect(Settings{"x", "y", false, true}, "k");
    if (probe.message() == "connection manager closed") break;
    std::this_thread::sleep_for(5ms);
  }
  // ...so when the old connection has ended, the restart finds the door shut.
  release();
  stopper.join();
  // The single dial is the one made at startup; a restart that got through would add "dial
  // other.example.org" and make it two.
  EXPECT_EQ(dials(), 1);
  EXPECT_FALSE(host->manager().Active());
}

TEST_F(ServiceHostTest, ConnectionThatOutlivesTheStopWaitStillEndsBeforeTheController) {
  store(Settings{"vpn.example.org", "pc-1", true, true}, true);
  // A short wait lets stop() run out of time while the session is held, without slowing the test.
  make(200ms);
  host->start();
  ASSERT_TRUE(waitConnected());
  {
    std::lock_guard lk(m);
    holdEnd = true;
  }
  host->stop();  // returns after the stop wait; the task still runs
  EXPECT_TRUE(host->manager().Active());
  EXPECT_NE(logText->str().find("msg=\"The connection did not end in time\""), std::string::npos);
  // The manager goes first: its task's last status reaches a controller that still exists.
  std::jthread releaser([&] {
    // The delay gives the reset below time to reach the manager's destruction while the task is
    // still held.
    std::this_thread::sleep_for(50ms);
    release();
  });
  // stop() has already run, so the destructor skips it and does its waiting in the manager's
  // destruction, until the releaser lets the task end.
  host.reset();
  EXPECT_EQ(journal.get().back(), "close session");
}

}  // namespace
}  // namespace kestrune::app
