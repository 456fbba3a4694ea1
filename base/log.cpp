#include "base/log.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/localtime.h"

namespace kestrune::base::log {

std::string LevelName(Level l) {
  auto name = [](const char* base, int delta) {
    return delta == 0 ? std::string(base) : fmt::format("{}{:+d}", base, delta);
  };
  int v = static_cast<int>(l);
  if (v < 0) return name("DEBUG", v + 4);
  if (v < 4) return name("INFO", v);
  if (v < 8) return name("WARN", v - 4);
  return name("ERROR", v - 8);
}

std::string Value::Text() const {
  struct V {
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(uint64_t u) const { return fmt::format("{}", u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
  };
  return std::visit(V{}, v_);
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length, or -1 and 1
// for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  size_t n = 0;
  int32_t cp = 0;
  int32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    n = 2, cp = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, cp = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, cp = b & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; k++) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

bool isUnicodeSpace(int32_t r) {
  return r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 ||
         r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

bool isUnicodePrint(int32_t r) {
  if (r < 0xA0) return r >= 0x20 && r < 0x7F;
  if (isUnicodeSpace(r)) return false;
  if (r == 0xAD || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) ||
      (r >= 0xE000 && r <= 0xF8FF))
    return false;
  return (r & 0xFFFE) != 0xFFFE;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      i++;
      continue;
    }
    auto [r, n] = decodeRune(s, i);
    if (r < 0 || !isUnicodePrint(r)) return true;
    i += n;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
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
        if (isUnicodePrint(r) || r == ' ') {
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
}

void appendAttr(std::string& out, std::string_view group, const Attr& a) {
  if (a.key.empty() && a.value.empty()) return;
  out.push_back(' ');
  AppendMaybeQuoted(out, std::string(group) + a.key);
  out.push_back('=');
  AppendMaybeQuoted(out, a.value.Text());
}

}  // namespace

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    appendQuoted(out, s);
  } else {
    out.append(s);
  }
}

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  int off = lt.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}:{:02d}", lt.year, lt.month,
                     lt.day, lt.hour, lt.minute, lt.second, lt.nanos / 1000000, sign, off / 3600,
                     (off % 3600) / 60);
}

KeyValueHandler::KeyValueHandler(std::shared_ptr<Writer> w, Level min)
    : mu_(std::make_shared<std::mutex>()), w_(std::move(w)), min_(min) {}

Error KeyValueHandler::Handle(const Record& r) {
  std::string line;
  line.reserve(128);
  line += "time=";
  line += FormatRFC3339Millis(r.time);
  line += " level=";
  line += LevelName(r.level);
  line += " msg=";
  AppendMaybeQuoted(line, r.message);
  line += preformatted_;
  for (const Attr& a : r.attrs) appendAttr(line, group_, a);
  line.push_back('\n');
  std::lock_guard lk(*mu_);
  return w_->Write(line);
}

std::shared_ptr<Handler> KeyValueHandler::WithAttrs(std::vector<Attr> attrs) {
  auto h = std::make_shared<KeyValueHandler>(*this);
  for (const Attr& a : attrs) appendAttr(h->preformatted_, group_, a);
  return h;
}

std::shared_ptr<Handler> KeyValueHandler::WithGroup(std::string_view name) {
  auto h = std::make_shared<KeyValueHandler>(*this);
  if (!name.empty()) h->group_ += std::string(name) + ".";
  return h;
}

Logger::Logger() : h_(std::make_shared<DiscardHandler>()) {}

Logger::Logger(std::shared_ptr<Handler> h) : h_(h ? std::move(h) : std::make_shared<DiscardHandler>()) {}

void Logger::Log(Level l, std::string_view msg, std::vector<Attr> attrs) const {
  if (!h_->Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::move(attrs)};
  (void)h_->Handle(r);
}

}  // namespace kestrune::base::log
