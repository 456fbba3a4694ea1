/*
 * Checks Sprintf and Quote against exact expected strings. The Sprintf test is a table whose rows
 * are formatted while the array is built and compared in one loop afterwards; the Quote test
 * compares directly.
 */
#include "base/printf.h"

#include <gtest/gtest.h>

namespace kestrune::base {
namespace {

using namespace std::chrono_literals;

TEST(Sprintf, VerbsFlagsAndMismatches) {
  const std::vector<uint8_t> bytes = {0xde, 0xad, 0x01};
  struct Case {
    std::string got;
    const char* want;
  };
  // The rows cover flags and widths, argument kinds, and then the markers for a wrong verb, a
  // missing or extra argument and a format that ends after a percent sign. A new verb or kind
  // needs a row here.
  const Case cases[] = {
      {Sprintf("Attempt %d", 3), "Attempt 3"},
      {Sprintf("%s \xE2\x80\x93 retrying in %s", "Handshake failed: x", 160s), "Handshake failed: x \xE2\x80\x93 retrying in 2m40s"},
      {Sprintf("%v|%w", errors::New("boom"), errors::New("inner")), "boom|inner"},
      {Sprintf("err=%v", Error{}), "err=none"},  // no error reads as a word, not Go's "<nil>"
      {Sprintf("%q", "a \"b\"\n"), R"("a \"b\"\n")"},
      {Sprintf("%x %X %#x %08x", 255, 255, 255, 255u), "ff FF 0xff 000000ff"},
      {Sprintf("%x|% x|%#x", bytes, bytes, bytes), "dead01|de ad 01|0xdead01"},
      {Sprintf("%v %d", bytes, bytes), "[222 173 1] [222 173 1]"},
      {Sprintf("%5d|%-5d|%05d|%+d", 42, 42, -42, 7), "   42|42   |-0042|+7"},
      {Sprintf("%.2f %v %t", 3.14159, 0.5, true), "3.14 0.5 true"},
      {Sprintf("%s %v", *IPAddr::Parse("10.0.0.2"), *Prefix::Parse("10.0.0.0/8")), "10.0.0.2 10.0.0.0/8"},
      {Sprintf("%T %T %T", 1, "s", 2s), "int string time.Duration"},
      {Sprintf("%c%c", 'h', 0x2013), "h\xE2\x80\x93"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%.3s|%8s|%-4s|", "abcdef", "r", "l"), "abc|       r|l   |"},
      {Sprintf("%d", "text"), "%!d(string=text)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Sprintf("tail %"), "tail %!(NOVERB)"},
      {Sprintf("%v", errors::New("50% off")), "50% off"},  // a % inside an argument is data
  };
  // EXPECT_EQ does not stop the loop, so one run shows every row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Quote, EscapesLikeGo) {
  EXPECT_EQ(Quote(""), R"("")");
  EXPECT_EQ(Quote("tab\there\\"), R"("tab\there\\")");
  // The explicit length 3 is needed because the text starts with a NUL, at which a plain C string
  // would end. The three bytes cover a control character, DEL and a byte that is not valid UTF-8.
  EXPECT_EQ(Quote(std::string("\x00\x7f\xff", 3)), R"("\x00\x7f\xff")");
  EXPECT_EQ(Quote("gr\xC3\xBC\xC3\x9F"), "\"gr\xC3\xBC\xC3\x9F\"");
}

}  // namespace
}  // namespace kestrune::base
