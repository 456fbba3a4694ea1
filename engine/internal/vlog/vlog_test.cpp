#include "engine/internal/vlog/vlog.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace kestrune::vlog {
namespace {

using base::log::Attr;
using base::log::Record;

TEST(Logger, AbsentDoesNothing) {
  Logger absent;
  absent.Printf("x %d", 1);
  absent.Errorf("y");
  EXPECT_FALSE(absent.Enabled(Level::Error));
  Logger p = absent.Prefixed("p: ");
  p.Warnf("z");
  EXPECT_FALSE(absent.Structured().Enabled(Level::Error));
}

TEST(Logger, PrefixReplacesAndLevelsFilter) {
  auto w = std::make_shared<base::StringWriter>();
  Logger l = Text(w);
  l.Debugf("hidden %d", 1);  // info is the minimum
  l.Printf("ikev2: up %s mtu=%d", "lumarit", 1420);
  Logger p1 = l.Prefixed("P1 ");
  Logger p2 = p1.Prefixed("P2 ");
  p2.Warnf("%q", "x y");
  p1.Errorf("%#x %v", 255, errors::New("bad"));
  static const std::regex kLine(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} (.*)$)");
  std::vector<std::string> msgs;
  std::string all = w->str();
  for (size_t pos = 0; pos < all.size();) {
    auto nl = all.find('\n', pos);
    std::smatch m;
    std::string line = all.substr(pos, nl - pos);
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    msgs.push_back(m[1]);
    pos = nl + 1;
  }
  EXPECT_EQ(msgs, (std::vector<std::string>{"ikev2: up lumarit mtu=1420", "P2 \"x y\"", "P1 0xff bad"}));
}

TEST(TextHandler, GroupAttributesAndEmptyOnes) {
  auto w = std::make_shared<base::StringWriter>();
  auto h = NewTextHandler(w);
  auto grouped = h->WithGroup("s");
  Record r{std::chrono::system_clock::now(), Level::Info, "up", {{"tun", "x"}, {"ip", "10.0.0.2"}}};
  ASSERT_FALSE(grouped->Handle(r));
  auto withAttrs = h->WithAttrs({{"", base::log::Value()}, {"conn", 7}});
  Record r2{std::chrono::system_clock::now(), Level::Info, "msg", {{"", base::log::Value()}}};
  ASSERT_FALSE(withAttrs->Handle(r2));
  auto bare = std::make_shared<TextHandler>(*h);
  bare->bare = true;
  ASSERT_FALSE(bare->WithGroup("a")->WithGroup("b")->Handle(Record{{}, Level::Info, "m", {{"k", 1}}}));

  std::string out = w->str();
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} up s\.tun=x s\.ip=10\.0\.0\.2\n)")))
      << out;
  EXPECT_NE(out.find(" msg conn=7\n"), std::string::npos) << out;  // no double space
  EXPECT_NE(out.find("\nm a.b.k=1\n"), std::string::npos) << out;
  EXPECT_EQ(h->WithAttrs({}).get(), h.get());
  EXPECT_EQ(h->WithGroup("").get(), h.get());
}

TEST(TextHandler, DerivedHandlersNeverInterleave) {
  auto w = std::make_shared<base::StringWriter>();
  auto h = NewTextHandler(w);
  Structured a(h->WithAttrs({{"who", "a"}}));
  Structured b(h->WithAttrs({{"who", "b"}}));
  const std::string payload(200, 'x');
  auto spam = [&](const Structured& s) {
    for (int i = 0; i < 500; i++) s.Info(payload);
  };
  std::thread t1(spam, a), t2(spam, b);
  t1.join();
  t2.join();
  std::string all = w->str();
  static const std::regex kLine("^\\S+ \\S+ " + payload + " who=[ab]$");
  int lines = 0;
  for (size_t pos = 0; pos < all.size(); lines++) {
    auto nl = all.find('\n', pos);
    ASSERT_TRUE(std::regex_match(all.substr(pos, nl - pos), kLine));
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 1000);
}

TEST(Discard, AcceptsNothingAndFromFallsBack) {
  EXPECT_FALSE(Discard().Enabled(Level::Error));
  Logger l = From(std::nullopt);
  EXPECT_FALSE(l.Enabled(Level::Error));
  auto w = std::make_shared<base::StringWriter>();
  From(StructuredText(w)).Printf("seen");
  EXPECT_NE(w->str().find("seen"), std::string::npos);
}

}  // namespace
}  // namespace kestrune::vlog
