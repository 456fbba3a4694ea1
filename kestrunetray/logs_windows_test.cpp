/*
 * Checks where the Windows folders lie and how a missing base variable is reported. Each test sets
 * or removes the variables first, then asks for the folders.
 */
#include <gtest/gtest.h>

#include "kestrunetray/logs.h"
#include "kestrunetray/testutil.h"

namespace kestrune::app {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(FoldersWindows, MissingVariableIsNamed) {
  ScopedEnv pd("ProgramData", std::nullopt);
  auto d = logDir();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "ProgramData is not set");
  ScopedEnv ad("APPDATA", std::nullopt);
  EXPECT_EQ(knownDir("APPDATA", "Kestrune").error().message(), "APPDATA is not set");
  ScopedEnv la("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(trayLogDir().error().message(), "LOCALAPPDATA is not set");
  // The folder's error also stops openDailyLog, which looks up the tray folder before it opens
  // anything.
  EXPECT_FALSE(openDailyLog("tray").has_value());
}

TEST(FoldersWindows, LogsLiveBelowProgramData) {
  TempDir tmp;
  ScopedEnv pd("ProgramData", base::PathToUTF8(tmp.path()));
  auto d = logDir();
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(*d, tmp.path() / "Kestrune" / "Logs");
  // Each user's tray logs in the user's own local folder.
  ScopedEnv la("LOCALAPPDATA", base::PathToUTF8(tmp.path() / "user"));
  auto t = trayLogDir();
  ASSERT_TRUE(t.has_value()) << t.error().message();
  // Only LOCALAPPDATA moves this path; ProgramData still points at the temporary folder itself.
  EXPECT_EQ(*t, tmp.path() / "user" / "Kestrune" / "Logs");
}

}  // namespace
}  // namespace kestrune::app
