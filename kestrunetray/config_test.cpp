/*
 * Checks the two JSON files behind the settings and the interface language, config.json in the
 * machine's folder and ui.json in the user's, along with the check a set of settings must pass.
 * The tests redirect both folders to a temporary one, write through saveSettings and saveUI or put
 * raw text in place, then load it again. The two readers differ in how they treat bad input:
 * loadSettings returns usable settings together with an error, while loadUI just gives an empty
 * string.
 */
#include "kestrunetray/config.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "kestrunetray/i18n.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/testutil.h"

namespace kestrune::app {
namespace {

using testing::ScopedFolders;
using testing::TempDir;

std::filesystem::path dataDir() { return *knownDir("ProgramData", "Kestrune"); }
std::filesystem::path userDir() { return *knownDir("APPDATA", "Kestrune"); }

void writeText(const std::filesystem::path& p, std::string_view text) {
  ASSERT_FALSE(replaceFile(p, text, false));
}

// The exact text is compared, member order and indentation included, and then read back.
// tcpFallback appears only in the case that sets it; with false the member is left out.
TEST(SettingsFile, WrittenInItsFixedForm) {
  struct Case {
    Settings s;
    std::string want;
  };
  const std::vector<Case> kCases = {
      {Settings{},
       "{\n  \"server\": \"\",\n  \"localId\": \"\",\n  \"connectOnStart\": false,\n  \"startWithWindows\": true\n}"},
      {Settings{" vpn.example.org ", "büro \"1\"\\", true, false},
       "{\n  \"server\": \" vpn.example.org \",\n  \"localId\": \"büro \\\"1\\\"\\\\\",\n  \"connectOnStart\": true,\n"
       "  \"startWithWindows\": false\n}"},
      {Settings{"vpn", "pc", false, true, true},
       "{\n  \"server\": \"vpn\",\n  \"localId\": \"pc\",\n  \"connectOnStart\": false,\n"
       "  \"startWithWindows\": true,\n  \"tcpFallback\": true\n}"},
  };
  for (const auto& c : kCases) {
    TempDir tmp;
    ScopedFolders folders(tmp.path());
    ASSERT_FALSE(saveSettings(c.s));
    auto text = base::ReadFile(dataDir() / "config.json");
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.want);
    auto [back, err] = loadSettings();
    EXPECT_FALSE(err) << err.message();
    // Blanks around the server name survive the round trip, so storing does not trim them.
    EXPECT_EQ(back, c.s);
    // The replacement went through a temporary file that is gone again.
    size_t files = 0;
    // Adds one per regular file, so a leftover temporary file would make the count 2.
    for (const auto& e : std::filesystem::directory_iterator(dataDir())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
  }
}

TEST(SettingsFile, MissingFileGivesDefaultsWithoutError) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  auto [s, err] = loadSettings();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(s, Settings{});
  EXPECT_TRUE(s.StartWithWindows);
}

// Members found in the file replace defaults one by one, so startWithWindows stays true unless the
// text says otherwise.
TEST(SettingsFile, ReadOverTheDefaults) {
  struct Case {
    const char* text;
    Settings want;
    std::string wantErr;  // prefix; empty for none
  };
  // An unknown member and a null are passed over without an error. Text that does not parse gives
  // pure defaults: the server "a" in front of the cut-off is not kept.
  const std::vector<Case> kCases = {
      {R"({"server": "a"})", {"a", "", false, true}, ""},
      {R"({"localId":"x","startWithWindows":false,"future":{"a":[1]},"server":null})", {"", "x", false, false}, ""},
      // A member of the wrong type is reported; the others still apply.
      {R"({"server": 5, "localId": "pc"})", {"", "pc", false, true},
       "config.json: member \"server\": expected a string, found number"},
      {"{\"server\": \"a\",", {}, "config.json: parse error"},
      {"[]", {}, "config.json: expected an object, found array"},
      {"", {}, "config.json: "},
  };
  for (const auto& c : kCases) {
    TempDir tmp;
    ScopedFolders folders(tmp.path());
    writeText(dataDir() / "config.json", c.text);
    auto [s, err] = loadSettings();
    EXPECT_EQ(s, c.want) << c.text;
    if (c.wantErr.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
    } else {
      // Stops before the message is looked at, as there is none to compare without an error.
      ASSERT_TRUE(err) << c.text;
      EXPECT_TRUE(err.message().starts_with(c.wantErr)) << err.message();
    }
  }
}

// Blank means empty or made up of spaces and tabs. The server is checked first, so with both blank
// only its message is given.
TEST(SettingsCheck, BlankServerThenBlankIdentifier) {
  struct Case {
    Settings s;
    const char* want;  // empty for success
  };
  const std::vector<Case> kCases = {
      {{"   ", "pc", false, true}, "Server address missing"},
      {{"vpn", " \t ", false, true}, "IPsec identifier missing"},
      {{"", "", false, true}, "Server address missing"},
      {{" vpn ", " pc ", false, true}, ""},
  };
  for (const auto& c : kCases) {
    Settings before = c.s;
    base::Error e = c.s.Validate();
    EXPECT_EQ(e ? e.message() : "", c.want);
    EXPECT_EQ(c.s, before);  // the check trims nothing
  }
  // This switch is global and would turn messages in later tests German, so it is set back below.
  // The check in between is an EXPECT, which does not return early and skip that.
  german = true;
  EXPECT_EQ(Settings{}.Validate().message(), "Serveradresse fehlt");
  german = false;
}

TEST(LanguageFile, WrittenAndReadBack) {
  TempDir tmp;
  ScopedFolders folders(tmp.path());
  // No file yet means no language chosen, given as an empty string.
  EXPECT_EQ(loadUI(), "");
  ASSERT_FALSE(saveUI("de"));
  EXPECT_EQ(*base::ReadFile(userDir() / "ui.json"), "{\n  \"language\": \"de\"\n}");
  EXPECT_EQ(loadUI(), "de");
  ASSERT_FALSE(saveUI("en"));
  EXPECT_EQ(loadUI(), "en");
}

TEST(LanguageFile, ForgivingRead) {
  // In turn: no JSON at all, a number as the language, an array instead of an object, an empty
  // file and an object without its closing brace.
  const std::vector<std::string> kBroken = {"not json", "{\"language\": 7}", "[\"de\"]", "", "{\"language\": \"de\""};
  for (const auto& text : kBroken) {
    TempDir tmp;
    ScopedFolders folders(tmp.path());
    writeText(userDir() / "ui.json", text);
    EXPECT_EQ(loadUI(), "") << text;
  }
}

}  // namespace
}  // namespace kestrune::app
