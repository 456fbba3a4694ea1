/*
 * Formats text from a printf-style string and a list of tagged arguments. Sprintf walks the
 * format, copies plain text, parses each directive into a Spec and hands it with the next argument
 * to formatArg, which picks a formatter by the argument's kind and the verb. The formatter builds
 * the body without regard to width; pad then adds the fill and appends to the output. Mismatches
 * become markers in the text, so callers get a string and no error value.
 */
#include "base/printf.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/utf8.h"

namespace kestrune::base {

// Escapes with a short name come first, then printable runes are copied as their original bytes,
// and the rest get a hex escape sized to the code point: 0x7f becomes \x7f.
std::string Quote(std::string_view s) {
  std::string out;
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::DecodeRune(s, i);
    // A negative rune means the bytes at i did not decode. One byte is escaped and the scan moves
    // by one, so a valid rune right after a bad byte is still found.
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (utf8::IsPrint(r) || r == ' ') {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += fmt::format("\\x{:02x}", r);
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", r);
        } else {
          out += fmt::format("\\U{:08x}", r);
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string PrintfArg::durationText(std::chrono::nanoseconds d) { return FormatDuration(d); }

namespace {

struct Spec {
  bool sharp = false, minus = false, plus = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

// Width is a minimum counted in bytes, so a longer body is never cut. An unset width of -1 is
// below any length and takes the early return.
void pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  int n = static_cast<int>(body.size());
  if (sp.width <= n) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width - n);
  // Minus is tested before zero, so it wins even for %0-5d, where the parser leaves both flags
  // set.
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after the sign and any 0x prefix.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    // 255 under %#08x arrives as 0xff with a fill of 4 and leaves as 0x0000ff.
    if (body.size() >= signLen + 2 && body[signLen] == '0' && (body[signLen + 1] == 'x' || body[signLen + 1] == 'X'))
      signLen += 2;
    out += body.substr(0, signLen);
    out.append(fill, '0');
    out += body.substr(signLen);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Yields the lowest digit first, hence the insert at the front. Zero needs its own return because
// the loop would produce no digit for it.
std::string digits(uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* d = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  while (v) {
    s.insert(s.begin(), d[v % static_cast<uint64_t>(base)]);
    v /= static_cast<uint64_t>(base);
  }
  return s;
}

// Precision is a minimum number of digits, and sign and prefix do not count towards it: -42 under
// %.4d gives -0042. Zero with an explicit precision of 0 has no digits at all.
std::string formatInteger(bool neg, uint64_t mag, const Spec& sp) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (sp.verb) {
    case 'x': base = 16; if (sp.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (sp.sharp) prefix = "0X"; break;
    case 'o': base = 8; if (sp.sharp) prefix = "0"; break;
    case 'b': base = 2; break;
    default: break;
  }
  std::string ds = digits(mag, base, upper);
  if (sp.prec >= 0 && static_cast<int>(ds.size()) < sp.prec) ds.insert(0, static_cast<size_t>(sp.prec) - ds.size(), '0');
  if (sp.prec == 0 && mag == 0) ds.clear();
  std::string sign = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  return sign + prefix + ds;
}

// Precision limits the input bytes, not the hex digits: %.2x of de ad 01 gives dead. The sharp
// prefix appears once, or before each byte when the space flag separates them.
std::string hexBytes(std::string_view s, const Spec& sp) {
  const char* d = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  size_t n = s.size();
  if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < n) n = static_cast<size_t>(sp.prec);
  for (size_t i = 0; i < n; i++) {
    if (i > 0 && sp.space) out += ' ';
    if (sp.sharp && (i == 0 || sp.space)) out += sp.verb == 'X' ? "0X" : "0x";
    auto b = static_cast<unsigned char>(s[i]);
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

std::string formatFloat(double f, const Spec& sp, char verb) {
  std::string body;
  switch (verb) {
    case 'f': case 'F': body = fmt::format("{:.{}f}", f, sp.prec < 0 ? 6 : sp.prec); break;
    case 'e': body = fmt::format("{:.{}e}", f, sp.prec < 0 ? 6 : sp.prec); break;
    case 'E': body = fmt::format("{:.{}E}", f, sp.prec < 0 ? 6 : sp.prec); break;
    default:
      // Without a precision fmt picks the shortest text that reads back as the same double, so 0.5
      // stays 0.5.
      body = sp.prec < 0 ? fmt::format("{}", f) : fmt::format("{:.{}g}", f, sp.prec);
  }
  if (sp.plus && f >= 0) body.insert(body.begin(), '+');
  else if (sp.space && f >= 0) body.insert(body.begin(), ' ');
  return body;
}

void badVerb(std::string& out, char verb, const PrintfArg& a) {
  std::string val;
  switch (a.kind()) {
    case PrintfArg::Kind::Int: val = fmt::format("{}", a.i()); break;
    case PrintfArg::Kind::Uint: val = fmt::format("{}", a.u()); break;
    case PrintfArg::Kind::Float: val = fmt::format("{}", a.f()); break;
    case PrintfArg::Kind::Bool: val = a.u() ? "true" : "false"; break;
    default: val = std::string(a.s());
  }
  out += fmt::format("%!{}({}={})", verb, a.type(), val);
}

// sp is a copy, so the verb can be rewritten here without touching the caller's. %T is answered
// before the kind is examined because it fits every argument.
void formatArg(std::string& out, const PrintfArg& a, Spec sp) {
  char v = sp.verb;
  if (v == 'T') {
    pad(out, a.type(), sp, false);
    return;
  }
  if (v == 'w') v = 'v';
  using K = PrintfArg::Kind;
  switch (a.kind()) {
    case K::Bool:
      if (v == 'v' || v == 't') return pad(out, a.u() ? "true" : "false", sp, false);
      return badVerb(out, sp.verb, a);
    case K::Int:
    case K::Uint: {
      bool neg = a.kind() == K::Int && a.i() < 0;
      // Subtracting in unsigned arithmetic also works for the smallest int64_t, whose magnitude
      // 2^63 has no signed form.
      uint64_t mag = a.kind() == K::Uint ? a.u() : (neg ? uint64_t(0) - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()));
      if (v == 'v') v = 'd';
      sp.verb = v;
      if (v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
        // An explicit precision turns zero fill off: 5 under %08.3d is five spaces and 005.
        return pad(out, formatInteger(neg, mag, sp), sp, sp.prec < 0);
      }
      if (v == 'c' || v == 'q') {
        std::string ch;
        // Encodes the code point as UTF-8 by its range: 0x2013 takes the three-byte branch and
        // gives E2 80 93.
        uint32_t cp = static_cast<uint32_t>(mag);
        if (cp < 0x80) ch = std::string(1, static_cast<char>(cp));
        else if (cp < 0x800) ch = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
        else if (cp < 0x10000) ch = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        else ch = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        if (v == 'q') {
          std::string q = Quote(ch);
          q.front() = '\'';
          q.back() = '\'';
          ch = q;
        }
        return pad(out, ch, sp, false);
      }
      return badVerb(out, sp.verb, a);
    }
    case K::Float:
      if (v == 'v' || v == 'g' || v == 'G' || v == 'f' || v == 'F' || v == 'e' || v == 'E') {
        return pad(out, formatFloat(a.f(), sp, v), sp, true);
      }
      return badVerb(out, sp.verb, a);
    case K::Bytes:
      // Bytes print as a list of numbers for these two verbs only. Other verbs fall through and
      // treat them as a string, so %x still gives plain hex.
      if (v == 'v' || v == 'd') {
        std::string body = "[";
        for (size_t i = 0; i < a.s().size(); i++) {
          if (i) body += ' ';
          body += fmt::format("{}", static_cast<unsigned char>(a.s()[i]));
        }
        body += "]";
        return pad(out, body, sp, false);
      }
      [[fallthrough]];
    case K::String:
    case K::Text: {
      std::string_view s = a.s();
      if (v == 'v' || v == 's') {
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, static_cast<size_t>(sp.prec));
        return pad(out, s, sp, false);
      }
      if (v == 'q') return pad(out, Quote(s), sp, false);
      if (v == 'x' || v == 'X') return pad(out, hexBytes(s, sp), sp, false);
      return badVerb(out, sp.verb, a);
    }
  }
}

}  // namespace

std::string Sprintf(std::string_view f, std::span<const PrintfArg> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < f.size();) {
    char c = f[i];
    if (c != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    i++;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '#') sp.sharp = true;
      else if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    // Leaves dst alone when there is no digit, so the -1 default survives. The bound stops n at
    // 9999999 or less, which keeps the int from overflowing.
    auto number = [&](int& dst) {
      int n = 0;
      bool any = false;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9' && n < 1000000) {
        n = n * 10 + (f[i] - '0');
        i++;
        any = true;
      }
      if (any) dst = n;
      return any;
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      // A dot without digits counts as precision 0, not as an absent one.
      if (!number(sp.prec)) sp.prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += fmt::format("%!{}(MISSING)", sp.verb);
      continue;
    }
    formatArg(out, args[argi++], sp);
  }
  // Also reached after a NOVERB break, so unused arguments are reported then too. Each gets a
  // fresh Spec, which keeps earlier flags and widths out of the list.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      out += std::string(args[k].type()) + "=";
      Spec sp;
      sp.verb = 'v';
      formatArg(out, args[k], sp);
    }
    out += ")";
  }
  return out;
}

}  // namespace kestrune::base
