/*
 * Checks the daily log and the known folders on Linux with real files. Each test points
 * environment variables at a temporary folder or removes them, opens a log through openDailyLog
 * and then inspects names, contents, owners and modes on disk. The variables must be set before
 * the call under test, since they decide which folder it uses.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "base/log.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/testutil.h"

namespace kestrune::app {
namespace {

// Returns an empty error on success, hence the ASSERT_FALSE at the call. It writes through an
// AppendFile, so `text` is the whole content only when the file is new, as the victim is.
base::Error replaceFileText(const std::filesystem::path& p, std::string_view text) {
  auto f = base::AppendFile::Open(p);
  if (!f) return f.error();
  return (*f)->Write(text);
}

using testing::ScopedEnv;
using testing::TempDir;

// The member env is initialised before the constructor body runs, so tzset() there already reads
// the new TZ.
struct ScopedTZ {
  explicit ScopedTZ(const char* tz) : env("TZ", tz) { tzset(); }
  ~ScopedTZ() { tzset(); }
  ScopedEnv env;
};

TEST(DailyLogLinux, NameAndTimeFollowLocalZone) {
  // POSIX zone strings count westwards: "CET-1" means one hour ahead of UTC.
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
  // Pins the local date: in a zone east of UTC, 23:59:59 UTC would already fall on the 15th and
  // the file name would differ.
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
  // Creates a regular file, so a folder below it cannot be made and mkdir reports ENOTDIR.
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
  // The message names the Linux variable, although the caller asked for "APPDATA".
  EXPECT_EQ(d.error().message(), "XDG_CONFIG_HOME is not set");

  TempDir tmp;
  // HOME is still unset here: XDG_CONFIG_HOME is enough by itself, and the folder name becomes
  // lower case.
  ScopedEnv x("XDG_CONFIG_HOME", base::PathToUTF8(tmp.path()));
  d = knownDir("APPDATA", "Kestrune");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, tmp.path() / "kestrune");
}

TEST(DailyLogLinux, ServiceNeverWritesThroughWhatOthersPlanted) {
  // An older installation left the folder writable by everybody; a user planted
  // tomorrow's file before the service started.
  auto now = std::chrono::system_clock::now();
  // The planted file and the opened log share one `now`, so a midnight during the test cannot give
  // them different names.
  const std::string name = dailyLogName("service", now);
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path& dir, const std::filesystem::path& victim)> plant;
  };
  const std::vector<Case> kCases = {
      {"symbolic link",
       [&](const auto& dir, const auto& victim) { std::filesystem::create_symlink(victim, dir / name); }},
      {"hard link",
       [&](const auto& dir, const auto& victim) { std::filesystem::create_hard_link(victim, dir / name); }},
      {"another user's file",
       [&](const auto& dir, const auto&) {
         ASSERT_TRUE(base::AppendFile::Open(dir / name).has_value());
         // Giving a file to another user takes root, so this case needs a privileged run.
         ASSERT_EQ(::chown((dir / name).c_str(), 65534, 65534), 0);
       }},
      {"pipe", [&](const auto& dir, const auto&) { ASSERT_EQ(::mkfifo((dir / name).c_str(), 0666), 0); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto dir = tmp.path() / "Logs";
    std::filesystem::create_directory(dir);
    // Writable by everybody with the sticky bit set, as /tmp is.
    std::filesystem::permissions(dir, std::filesystem::perms(01777));
    auto victim = tmp.path() / "victim";
    ASSERT_FALSE(replaceFileText(victim, "untouched"));
    c.plant(dir, victim);
    ScopedEnv logs("KESTRUNE_LOG_DIR", base::PathToUTF8(dir));

    auto f = openDailyLog("service", now);
    // Opening must succeed despite the planted entry; refusing would let any user stop the
    // service's logging.
    ASSERT_TRUE(f.has_value()) << f.error().message();
    newFileLogger(*f).Info("Service running");
    EXPECT_EQ(*base::ReadFile(victim), "untouched");
    struct stat st {};
    // lstat does not follow links, so a symbolic link left in place would fail the S_ISREG check.
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    // A count of 2 would mean that the log still shares its data with the victim.
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_NE(base::ReadFile(dir / name)->find("msg=\"Service running\""), std::string::npos);
    // Nobody else may write in the folder any more.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

TEST(DailyLogLinux, EachUsersTrayLogsInItsOwnFolder) {
  TempDir tmp;
  ScopedEnv service("KESTRUNE_LOG_DIR", base::PathToUTF8(tmp.path() / "service-logs"));
  // Without XDG_STATE_HOME the folder falls back to .local/state below HOME, which differs for
  // each user in the loop.
  ScopedEnv noState("XDG_STATE_HOME", std::nullopt);
  std::vector<std::filesystem::path> files;
  for (const char* user : {"anna", "ben"}) {
    ScopedEnv home("HOME", base::PathToUTF8(tmp.path() / user));
    auto f = openDailyLog("tray");
    ASSERT_TRUE(f.has_value()) << f.error().message();
    files.push_back((*f)->path());
    auto dir = tmp.path() / user / ".local" / "state" / "kestrune";
    EXPECT_EQ((*f)->path().parent_path(), dir);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  EXPECT_NE(files[0], files[1]);
  // Opening a service log would have created this folder, so its absence shows that
  // KESTRUNE_LOG_DIR has no effect on the tray.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "service-logs"));  // the tray never touches it

  ScopedEnv state("XDG_STATE_HOME", base::PathToUTF8(tmp.path() / "xdg"));
  EXPECT_EQ(*trayLogDir(), tmp.path() / "xdg" / "kestrune");
  ScopedEnv noHome("HOME", std::nullopt);
  ScopedEnv noState2("XDG_STATE_HOME", std::nullopt);
  // With HOME gone as well there is no fallback left, and the error names the preferred variable.
  EXPECT_EQ(trayLogDir().error().message(), "XDG_STATE_HOME is not set");
}

}  // namespace
}  // namespace kestrune::app
