#include "base/duration.h"

#include <cstdint>

namespace kestrune::base {

namespace {

// Writes v / 10^prec with the fraction's trailing zeros dropped, into buf ending at w.
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  char buf[40];
  int w = sizeof buf;
  bool neg = n < 0;
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    // Below one second: the largest of ns, µs, ms that keeps an integer part.
    int prec = 0;
    const char* unit = "";
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string s;
    uint64_t rest = 0;
    int w2 = fmtFrac(buf, w, u, prec, &rest);
    w2 = fmtInt(buf, w2, rest);
    s.assign(buf + w2, buf + w);
    s += unit;
    return neg ? "-" + s : s;
  }
  buf[--w] = 's';
  w = fmtFrac(buf, w, u, 9, &u);
  w = fmtInt(buf, w, u % 60);
  u /= 60;
  if (u > 0) {
    buf[--w] = 'm';
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'h';
      w = fmtInt(buf, w, u);
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

}  // namespace kestrune::base
