#include <gtest/gtest.h>
#include <time.h>

#include "base/log.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/testutil.h"

namespace kestrune::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

struct ScopedTZ {
  explicit ScopedTZ(const char* tz) : env("TZ", tz) { tzset(); }
  ~ScopedTZ() { tzset(); }
  ScopedEnv env;
};

TEST(DailyLogLinux, NameAndTimeFollowLocalZone) {
  ScopedTZ tz("CET-1");
  // 2025-03-14 23:30 UTC is already the 15th at 00:30 in UTC+1.
  auto t = std::chrono::sys_days(std::chrono::year(2025) / 3 / 14) + std::chrono::hours(23) + std::chrono::minutes(30) +
           std::chrono::milliseconds(4);
  EXPECT_EQ(dailyLogName("service", t), "service-2025-03-15.log");
  EXPECT_EQ(base::log::FormatRFC3339Millis(t), "2025-03-15T00:30:00.004+01:00");
}

TEST(DailyLogLinux, FileOfStartDayKeepsBeingWrittenAfterMidnight) {
  TempDir tmp;
  ScopedEnv logs("KESTRUNE_LOG_DIR", base::PathToUTF8(tmp.path()));
  ScopedTZ tz("UTC0");
  auto beforeMidnight = std::chrono::sys_days(std::chrono::year(2025) / 3 / 14) + std::chrono::hours(23) +
                        std::chrono::minutes(59) + std::chrono::seconds(59);
  auto f = openDailyLog("service", beforeMidnight);
  ASSERT_TRUE(f.has_value());
  auto log = newFileLogger(*f);
  log.Info("before");
  log.Info("after");  // real time now is another day; the file stays
  auto content = base::ReadFile(tmp.path() / "service-2025-03-14.log");
  ASSERT_TRUE(content.has_value());
  EXPECT_NE(content->find("msg=before"), std::string::npos);
  EXPECT_NE(content->find("msg=after"), std::string::npos);
}

TEST(DailyLogLinux, UnusableLogFolderFailsWithSystemReason) {
  TempDir tmp;
  auto blocker = tmp.path() / "not-a-folder";
  ASSERT_TRUE(base::AppendFile::Open(blocker).has_value());
  ScopedEnv logs("KESTRUNE_LOG_DIR", base::PathToUTF8(blocker / "Logs"));
  auto f = openDailyLog("service");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "mkdir " + base::PathToUTF8(blocker / "Logs") + ": Not a directory");
}

TEST(FoldersLinux, UserFolderNeedsHomeOrXdg) {
  ScopedEnv a("KESTRUNE_CONFIG_DIR", std::nullopt), b("XDG_CONFIG_HOME", std::nullopt), c("HOME", std::nullopt);
  auto d = knownDir("APPDATA", "Kestrune");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "XDG_CONFIG_HOME is not set");

  TempDir tmp;
  ScopedEnv x("XDG_CONFIG_HOME", base::PathToUTF8(tmp.path()));
  d = knownDir("APPDATA", "Kestrune");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, tmp.path() / "kestrune");
}

}  // namespace
}  // namespace kestrune::app
