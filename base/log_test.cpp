/*
 * Checks the logger's exact output by writing into a StringWriter and comparing text. Timestamps
 * vary from run to run, so they are matched by pattern and removed, or left out of the searched
 * part. The cases cover quoting, level filtering, derived handlers and the default logger.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace kestrune::base::log {
namespace {

using namespace std::chrono_literals;

// Strips the leading "time=… " so lines compare exactly.
std::string withoutTime(const std::string& line) {
  static const std::regex kTime(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d\d:\d\d )");
  // A line without a well-formed timestamp fails here but the test carries on, so the later
  // comparison still shows the whole line.
  EXPECT_TRUE(std::regex_search(line, kTime)) << line;
  return std::regex_replace(line, kTime, "", std::regex_constants::format_first_only);
}

TEST(KeyValueHandler, LineFormatAndQuoting) {
  auto w = std::make_shared<StringWriter>();
  Logger log(std::make_shared<KeyValueHandler>(w, Level::Debug));
  log.Warn("Could not reconnect", {{"err", errors::New("Already connected")}});
  log.Info("up", {{"tun", "lumarit"}, {"ip", "10.20.30.201"}, {"mtu", 1420}, {"ok", true}});
  log.Debug("pause", {{"d", 160s}, {"n", -3}, {"u", 7u}});
  // Covers separators inside keys and values, control characters, an empty string and an en dash,
  // which is printable and so stays bare.
  log.Error("odd", {{"a=b", "x=y"}, {"q", "say \"hi\"\n\ttab\\"}, {"empty", ""}, {"dash", "a\xE2\x80\x93z"}});
  // The first attribute has neither key nor value and vanishes from the line; the second keeps its
  // key and prints k="".
  log.Info("", {{"", Value()}, {"k", Value()}});
  log.Log(static_cast<Level>(2), "between");

  std::vector<std::string> lines;
  std::string all = w->str();
  // Splitting at newlines works because Handle ends each record with one and newlines inside
  // values are escaped.
  for (size_t pos = 0; pos < all.size();) {
    auto nl = all.find('\n', pos);
    lines.push_back(withoutTime(all.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  // Raw strings show the escapes as they appear in the log. The en dash bytes sit in an ordinary
  // literal because \x has no meaning in a raw one.
  const std::vector<std::string> want = {
      R"(level=WARN msg="Could not reconnect" err="Already connected")",
      R"(level=INFO msg=up tun=lumarit ip=10.20.30.201 mtu=1420 ok=true)",
      R"(level=DEBUG msg=pause d=2m40s n=-3 u=7)",
      R"(level=ERROR msg=odd "a=b"="x=y" q="say \"hi\"\n\ttab\\" empty="" dash=a)"
      "\xE2\x80\x93z",
      R"(level=INFO msg="" k="")",
      R"(level=INFO+2 msg=between)",
  };
  EXPECT_EQ(lines, want);
}

TEST(KeyValueHandler, MinimumLevelAndDerivedHandlers) {
  auto w = std::make_shared<StringWriter>();
  Logger base(std::make_shared<KeyValueHandler>(w, Level::Info));
  base.Debug("hidden");
  EXPECT_FALSE(base.Enabled(Level::Debug));
  Logger withConn = base.With({{"conn", 1}});
  // The group is added after conn, so only tun and the later ip get the "s." prefix.
  Logger grouped = withConn.WithGroup("s").With({{"tun", "x"}});
  grouped.Info("up", {{"ip", "10.0.0.2"}});
  base.Info("plain");
  std::string out = w->str();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find(" level=INFO msg=up conn=1 s.tun=x s.ip=10.0.0.2\n"), std::string::npos) << out;
  // The parent logger must not pick up conn or the group from the loggers derived from it.
  EXPECT_NE(out.find(" level=INFO msg=plain\n"), std::string::npos) << out;
}

TEST(KeyValueHandler, InvalidUTF8AndControlsEscaped) {
  std::string out;
  // The literal is split because "b" is a hex digit and would otherwise be read as part of \x01.
  // The length of 4 counts a, 0x01, b and 0xff.
  AppendMaybeQuoted(out, std::string("a\x01""b\xff", 4));
  EXPECT_EQ(out, R"("a\x01b\xff")");
  out.clear();
  AppendMaybeQuoted(out, "gr\xC3\xBC\xC3\x9F");  // printable non-ASCII stays bare
  EXPECT_EQ(out, "gr\xC3\xBC\xC3\x9F");
  out.clear();
  AppendMaybeQuoted(out, "a\xC2\xA0z");  // a no-break space forces quotes
  EXPECT_EQ(out, R"("a\u00a0z")");
}

// The default logger refuses even Error, so the call ends before a record is built.
TEST(Logger, DefaultDiscards) {
  Logger log;
  EXPECT_FALSE(log.Enabled(Level::Error));
  log.Error("nothing happens");
}

}  // namespace
}  // namespace kestrune::base::log
