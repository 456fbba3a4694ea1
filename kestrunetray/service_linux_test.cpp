#include <gtest/gtest.h>

#include <fstream>

#include "kestrunetray/entry.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/service.h"
#include "kestrunetray/testutil.h"

namespace kestrune::app {
namespace {

using testing::ScopedFolders;
using testing::TempDir;

struct Recorded {
  std::vector<std::string> calls;
  std::vector<std::string> said;
  std::string enabledAnswer = "enabled";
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
      return base::Fail(errors::New("systemctl is-active kestrune.service: exit status 3: inactive"));
    }
    if (args[0] == "is-enabled") {
      if (rec.enabledAnswer == "enabled") return std::string("enabled\n");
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
  ASSERT_FALSE(installService(p));
  std::ifstream f(p.unitPath);
  std::string unit((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(unit,
            "[Unit]\n"
            "Description=Kestrune IKEv2 Service\n"
            "Documentation=Manages the IKEv2/IPsec connection to the Lanterra for the Kestrune tray app.\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/opt/kestrune/bin/kestrune --service\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=15\n"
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
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_NE(unitFile("/opt/my apps/kestrune").find("ExecStart=\"/opt/my apps/kestrune\" --service\n"),
            std::string::npos);
}

TEST(ServiceInstall, UninstallStopsWaitsAndRemoves) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  Recorded rec;
  ServicePlatform p = fakePlatform(tmp, rec);
  EXPECT_EQ(uninstallService(p).message(), "The Kestrune service is not installed");
  ASSERT_FALSE(installService(p));
  rec.calls.clear();
  ASSERT_FALSE(uninstallService(p));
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
  EXPECT_EQ(startsAutomatically(p), false);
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
  runCommand("--INSTALL", p);  // any letter case
  EXPECT_TRUE(std::filesystem::exists(p.unitPath));
  runCommand("--Uninstall", p);
  EXPECT_FALSE(std::filesystem::exists(p.unitPath));
  rec.calls.clear();
  runCommand("--service", p);  // typed by a user: nothing happens
  runCommand("--help", p);
  EXPECT_TRUE(rec.calls.empty());

  // Only a --service process started by systemd takes the service role.
  testing::ScopedEnv none("INVOCATION_ID", std::nullopt);
  EXPECT_FALSE(isServiceProcess({"kestrune", "--service"}));
  testing::ScopedEnv id("INVOCATION_ID", "0123456789abcdef");
  EXPECT_TRUE(isServiceProcess({"kestrune", "--service"}));
  EXPECT_FALSE(isServiceProcess({"kestrune"}));
  EXPECT_FALSE(isServiceProcess({"kestrune", "--install"}));
}

}  // namespace
}  // namespace kestrune::app
