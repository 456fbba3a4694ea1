/*
 * Turns log records into single key=value lines and hands them to a Writer. Logger asks its
 * handler whether the level is enabled, stamps the time and passes the record on; KeyValueHandler
 * builds the line and writes it under a mutex. Deriving with attributes or a group copies the
 * handler, leaving the parent unchanged, while the copies share one mutex and one writer.
 */
#include "base/log.h"

#include <fmt/format.h>

#include "base/duration.h"
#include "base/localtime.h"
#include "base/printf.h"
#include "base/utf8.h"

namespace kestrune::base::log {

// Names the nearest base level at or below l and appends the signed distance: 2 gives "INFO+2" and
// -1 gives "DEBUG+3". Below Debug the distance is negative, so -6 gives "DEBUG-2".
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

// An empty string needs quotes so that the value stays visible as k="". A backslash alone does not
// force quoting.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      i++;
      continue;
    }
    auto [r, n] = utf8::DecodeRune(s, i);
    // A negative rune stands for bytes that do not decode; quoting lets them be escaped instead of
    // reaching the log raw.
    if (r < 0 || !utf8::IsPrint(r)) return true;
    i += n;
  }
  return false;
}

void appendAttr(std::string& out, std::string_view group, const Attr& a) {
  // Only an attribute with no key and no value is skipped. An unset value under a real key is
  // still written, as k="".
  if (a.key.empty() && a.value.empty()) return;
  out.push_back(' ');
  // The group is joined to the key before the quoting check, so quotes surround the whole dotted
  // name.
  AppendMaybeQuoted(out, std::string(group) + a.key);
  out.push_back('=');
  AppendMaybeQuoted(out, a.value.Text());
}

}  // namespace

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (needsQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t) {
  LocalTime lt = ToLocal(t);
  int off = lt.offsetSeconds;
  char sign = off < 0 ? '-' : '+';
  // The sign is split off first so that the division works on a positive number: -12600 seconds
  // becomes "-03:30".
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}:{:02d}", lt.year, lt.month,
                     lt.day, lt.hour, lt.minute, lt.second, lt.nanos / 1000000, sign, off / 3600,
                     (off % 3600) / 60);
}

// The mutex is held by pointer so that handlers copied from this one lock the same object and
// their lines do not interleave in the shared writer.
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
  // The line is complete before the lock is taken, so formatting does not hold up other threads.
  std::lock_guard lk(*mu_);
  return w_->Write(line);
}

std::shared_ptr<Handler> KeyValueHandler::WithAttrs(std::vector<Attr> attrs) {
  auto h = std::make_shared<KeyValueHandler>(*this);
  // Attributes are rendered now with the current group, so a later WithGroup does not rename them:
  // conn=1 keeps its bare key after group "s" is added.
  for (const Attr& a : attrs) appendAttr(h->preformatted_, group_, a);
  return h;
}

std::shared_ptr<Handler> KeyValueHandler::WithGroup(std::string_view name) {
  auto h = std::make_shared<KeyValueHandler>(*this);
  if (!name.empty()) h->group_ += std::string(name) + ".";
  return h;
}

Logger::Logger() : h_(std::make_shared<DiscardHandler>()) {}

// A null handler is replaced by a discarding one, because the other methods use h_ without
// checking it.
Logger::Logger(std::shared_ptr<Handler> h) : h_(h ? std::move(h) : std::make_shared<DiscardHandler>()) {}

// Records below the handler's minimum return before the clock is read or the message copied. A
// write error is dropped, so callers get no sign of a failing sink.
void Logger::Log(Level l, std::string_view msg, std::vector<Attr> attrs) const {
  if (!h_->Enabled(l)) return;
  Record r{std::chrono::system_clock::now(), l, std::string(msg), std::move(attrs)};
  (void)h_->Handle(r);
}

}  // namespace kestrune::base::log
