// The service host under the service control manager: kestrune.exe (built beside this
// test) is installed, started by the manager, answers over the control pipe, has its start
// type changed, stops and is removed.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/winutil.h"
#include "kestrunetray/ipc.h"
#include "kestrunetray/service.h"
#include "kestrunetray/testutil.h"
#include "kestrunetray/testutil_windows.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopedFolders;
using testing::TempDir;

bool serviceEventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto deadline = base::Clock::now() + limit;
  while (!cond()) {
    if (base::Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The service's current state, 0 when it cannot be asked.
DWORD serviceState() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return 0;
  SC_HANDLE svc = OpenServiceW(scm, L"Kestrune", SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  DWORD state = 0;
  if (svc != nullptr && QueryServiceStatus(svc, &st)) state = st.dwCurrentState;
  if (svc != nullptr) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return state;
}

bool sendStop() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return false;
  SC_HANDLE svc = OpenServiceW(scm, L"Kestrune", SERVICE_STOP);
  SERVICE_STATUS st{};
  bool ok = svc != nullptr && ControlService(svc, SERVICE_CONTROL_STOP, &st);
  if (svc != nullptr) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return ok;
}

bool mayInstall() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
  if (scm == nullptr) return false;
  CloseServiceHandle(scm);
  return true;
}

// kestrune.exe built beside this test.
std::string builtProgram() {
  std::wstring self = testing::selfExe();
  return base::win::Narrow(self.substr(0, self.find_last_of(L'\\') + 1)) + "kestrune.exe";
}

TEST(ServiceWindows, AnInteractiveStartIsNoService) {
  EXPECT_FALSE(isServiceProcess({"kestrune.exe", "--service"}));
}

TEST(ServiceWindows, InstallRunStartTypeStopRemove) {
  if (!mayInstall()) GTEST_SKIP() << "installing a service needs an elevated administrator";
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  std::vector<std::string> said;
  ServicePlatform p = defaultServicePlatform();
  p.executable = builtProgram();
  p.say = [&](const std::string& s) { said.push_back(s); };
  ASSERT_TRUE(std::filesystem::exists(base::PathFromUTF8(p.executable))) << p.executable;
  if (serviceState() != 0) {
    // Under Wine the prefix is the test's own: a service there was left by a run that failed.
    if (!testing::underWine()) GTEST_SKIP() << "a Kestrune service is installed on this machine; it is left alone";
    (void)uninstallService(p);
  }

  base::Error err = installService(p);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(said, std::vector<std::string>{"Installed and started the Kestrune service"});
  EXPECT_EQ(installService(p).message(), "The Kestrune service is already installed");
  // The installation prepared the data folders.
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "programdata" / "Kestrune" / "Logs"));

  // The manager started the program in the service role: it answers on the control pipe.
  ASSERT_TRUE(serviceEventually([] { return serviceState() == SERVICE_RUNNING; }));
  response state;
  ASSERT_TRUE(serviceEventually([&] {
    auto [r, e] = call({.Op = "state"});
    state = r;
    return !e;
  }));
  EXPECT_TRUE(state.OK);
  EXPECT_TRUE(state.Status.has_value());

  // The start type, read from the registry and changed through the manager.
  auto automatic = startsAutomatically(p);
  ASSERT_TRUE(automatic.has_value()) << automatic.error().message();
  EXPECT_TRUE(*automatic);
  for (bool want : {false, false, true}) {
    ASSERT_FALSE(setStartType(p, want));
    automatic = startsAutomatically(p);
    ASSERT_TRUE(automatic.has_value()) << automatic.error().message();
    EXPECT_EQ(*automatic, want);
  }
  // A save through the service changes it as well.
  Settings s{"vpn.example.org", "pc-1", false, false};
  auto [saved, saveErr] = call({.Op = "save", .Settings = s, .PSK = "key"});
  ASSERT_FALSE(saveErr) << saveErr.message();
  automatic = startsAutomatically(p);
  ASSERT_TRUE(automatic.has_value());
  EXPECT_FALSE(*automatic);
  s.StartWithWindows = true;
  ASSERT_FALSE(call({.Op = "save", .Settings = s}).second);
  EXPECT_TRUE(*startsAutomatically(p));

  // Stop: the service ends and the pipe with it.
  ASSERT_TRUE(sendStop()) << base::win::LastErrorText();
  EXPECT_TRUE(serviceEventually([] { return serviceState() == SERVICE_STOPPED; }));
  EXPECT_TRUE(call({.Op = "state"}).second);

  ASSERT_FALSE(uninstallService(p));
  EXPECT_EQ(serviceState(), 0u);
  // Removing it again reports the manager's own text.
  base::Error again = uninstallService(p);
  EXPECT_TRUE(again);
  EXPECT_EQ(again.message(), base::win::ErrorText(ERROR_SERVICE_DOES_NOT_EXIST));
}

// The administrative commands as an installer runs them: quiet (no message box, the
// outcome on standard error) and with an exit status that tells failure from success.
TEST(ServiceWindows, QuietCommandsReportTheirOutcomeInTheExitStatus) {
  if (!mayInstall()) GTEST_SKIP() << "installing a service needs an elevated administrator";
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  std::string program = builtProgram();
  ASSERT_TRUE(std::filesystem::exists(base::PathFromUTF8(program))) << program;
  if (serviceState() != 0) {
    if (!testing::underWine()) GTEST_SKIP() << "a Kestrune service is installed on this machine; it is left alone";
    ServicePlatform p = defaultServicePlatform();
    (void)uninstallService(p);
  }

  struct {
    std::vector<std::string> args;
    bool ok;
    std::string said;  // on standard error
    DWORD stateAfter;  // of the service, 0 when it is not installed
  } cases[] = {
      {{"--uninstall", "--quiet"}, false, base::win::ErrorText(ERROR_SERVICE_DOES_NOT_EXIST), 0},
      {{"--INSTALL", "--quiet"}, true, "The Kestrune service was installed and started.", SERVICE_RUNNING},
      {{"--install", "--Quiet"}, false, "The Kestrune service is already installed", SERVICE_RUNNING},
      {{"--Uninstall", "--quiet"}, true, "The Kestrune service was removed.", 0},
      // Typed by a user, the service's own argument does nothing: no box, status 0.
      {{"--service", "--quiet"}, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto out = base::runCmd(program, c.args);
    if (c.ok) {
      ASSERT_TRUE(out.has_value()) << out.error().message();
      if (c.said.empty()) {
        EXPECT_EQ(*out, "");
      } else {
        EXPECT_NE(out->find(c.said), std::string::npos) << *out;
      }
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_NE(out.error().message().find(": exit status 1: "), std::string::npos) << out.error().message();
      EXPECT_NE(out.error().message().find(c.said), std::string::npos) << out.error().message();
    }
    if (c.stateAfter == SERVICE_RUNNING) {
      EXPECT_TRUE(serviceEventually([] { return serviceState() == SERVICE_RUNNING; }));
    } else {
      EXPECT_EQ(serviceState(), c.stateAfter);
    }
  }
}

}  // namespace
}  // namespace kestrune::app
