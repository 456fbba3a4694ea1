/*
 * Checks on any platform that daily logs append, keep every level and get their folders created.
 * ScopedFolders puts the known folders below a temporary one; the tests then read back what the
 * logger wrote, from disk or from a StringWriter.
 */
#include "kestrunetray/logs.h"

#include <gtest/gtest.h>

#include <regex>

#include "kestrunetray/testutil.h"

namespace kestrune::app {
namespace {

using testing::ScopedFolders;
using testing::TempDir;

TEST(DailyLog, TwoOpensOnOneDayAppendToOneFile) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  // Both opens and the path below use this one time, so a change of day in between cannot split
  // the log.
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 2; i++) {
    auto f = openDailyLog("service", now);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    newFileLogger(*f).Info("Service starting", {{"run", i}});
  }
  auto dir = logDir();
  ASSERT_TRUE(dir.has_value());
  auto path = *dir / dailyLogName("service", now);
  auto content = base::ReadFile(path);
  ASSERT_TRUE(content.has_value()) << content.error().message();
  // Matches a whole line up to its newline and captures the run number. Both runs in order prove
  // appending: a second open that truncated the file would leave only "1".
  std::regex line(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d level=INFO msg="Service starting" run=(\d)\n)");
  auto begin = std::sregex_iterator(content->begin(), content->end(), line);
  std::vector<std::string> runs;
  for (auto it = begin; it != std::sregex_iterator(); ++it) runs.push_back((*it)[1]);
  EXPECT_EQ(runs, (std::vector<std::string>{"0", "1"})) << *content;
  EXPECT_TRUE(std::regex_match(dailyLogName("tray", now), std::regex(R"(tray-\d{4}-\d\d-\d\d\.log)")));
}

TEST(DailyLog, EveryLevelIsWritten) {
  auto w = std::make_shared<base::StringWriter>();
  auto log = newFileLogger(w);
  log.Debug("d");
  log.Error("e", {{"err", errors::New("Already connected")}});
  // A single word stays bare, while a value with a space is quoted.
  EXPECT_NE(w->str().find(" level=DEBUG msg=d\n"), std::string::npos);
  EXPECT_NE(w->str().find(" level=ERROR msg=e err=\"Already connected\"\n"), std::string::npos);
}

TEST(Folders, MissingFoldersAreCreated) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  for (const char* var : {"ProgramData", "APPDATA"}) {
    auto d = knownDir(var, "Kestrune");
    ASSERT_TRUE(d.has_value()) << var << ": " << d.error().message();
    EXPECT_TRUE(std::filesystem::is_directory(*d));
  }
  auto logs = logDir();
  ASSERT_TRUE(logs.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(*logs));
}

}  // namespace
}  // namespace kestrune::app
