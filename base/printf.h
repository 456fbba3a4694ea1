// printf-style formatting with the verbs our texts use (%v %w %s %d %q %x %X %o %b %c %t
// %f %e %g %T %%), flags (# - + 0 space), width and precision. A verb that does not fit its
// argument, a missing argument or an extra one shows in the text instead of failing:
// "%!d(string=x)", "%!d(MISSING)", "%!(EXTRA int=3)".
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace kestrune::base {

class PrintfArg {
 public:
  enum class Kind { Int, Uint, Float, Bool, String, Bytes, Text };

  PrintfArg(bool b) : kind_(Kind::Bool), u_(b), type_("bool") {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_signed_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  PrintfArg(T v) : kind_(Kind::Int), i_(v), type_("int") {}
  template <typename T>
    requires(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>)
  PrintfArg(T v) : kind_(Kind::Uint), u_(v), type_(sizeof(T) == 1 ? "uint8" : "uint") {}
  PrintfArg(char c) : kind_(Kind::Int), i_(c), type_("int32") {}
  PrintfArg(double d) : kind_(Kind::Float), f_(d), type_("float64") {}
  PrintfArg(float d) : kind_(Kind::Float), f_(d), type_("float32") {}
  PrintfArg(const char* s) : kind_(Kind::String), s_(s ? s : ""), type_("string") {}
  PrintfArg(std::string_view s) : kind_(Kind::String), s_(s), type_("string") {}
  PrintfArg(const std::string& s) : kind_(Kind::String), s_(s), type_("string") {}
  PrintfArg(std::span<const uint8_t> b)
      : kind_(Kind::Bytes), s_(reinterpret_cast<const char*>(b.data()), b.size()), type_("[]uint8") {}
  PrintfArg(const std::vector<uint8_t>& b) : PrintfArg(std::span<const uint8_t>(b)) {}
  // Values with a text form of their own print it for %v and %s.
  PrintfArg(const Error& e) : PrintfArg(e ? e.message() : "none", "error") {}
  PrintfArg(const IPAddr& a) : PrintfArg(a.String(), "netip.Addr") {}
  PrintfArg(const Prefix& p) : PrintfArg(p.String(), "netip.Prefix") {}
  PrintfArg(const AddrPort& a) : PrintfArg(a.String(), "netip.AddrPort") {}
  template <typename R, typename P>
  PrintfArg(std::chrono::duration<R, P> d)
      : PrintfArg(durationText(std::chrono::duration_cast<std::chrono::nanoseconds>(d)), "time.Duration") {}
  PrintfArg(const PrintfArg& o)
      : kind_(o.kind_), i_(o.i_), u_(o.u_), f_(o.f_), s_(o.s_), owned_(o.owned_), type_(o.type_) {
    if (kind_ == Kind::Text) s_ = owned_;
  }
  PrintfArg& operator=(const PrintfArg&) = delete;

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  std::string_view s() const { return s_; }
  std::string_view type() const { return type_; }

 private:
  // Text kinds own their text, so a temporary's text outlives it.
  PrintfArg(std::string text, std::string_view type) : kind_(Kind::Text), owned_(std::move(text)), type_(type) {
    s_ = owned_;
  }
  static std::string durationText(std::chrono::nanoseconds d);
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  std::string_view s_;
  std::string owned_;
  std::string_view type_;
};

std::string Sprintf(std::string_view format, std::span<const PrintfArg> args);

template <typename... A>
std::string Sprintf(std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return Sprintf(format, std::span<const PrintfArg>());
  } else {
    const PrintfArg list[] = {PrintfArg(args)...};
    return Sprintf(format, std::span<const PrintfArg>(list));
  }
}

// Go's strconv.Quote: double quotes, backslash escapes, printable UTF-8 kept.
std::string Quote(std::string_view s);

}  // namespace kestrune::base
