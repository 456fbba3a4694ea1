// A small structured logger: records carry a time, a level, a message and ordered
// key=value attributes; handlers decide the line format and the minimum level.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace kestrune::base::log {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; levels in between read like "INFO+2".
std::string LevelName(Level l);

class Value {
 public:
  Value() = default;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  template <typename R, typename P>
  Value(std::chrono::duration<R, P> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  // An error logs as its text; no error as "none".
  Value(const base::Error& e) : v_(e ? e.message() : std::string("none")) {}

  bool empty() const { return std::holds_alternative<std::monostate>(v_); }
  // The value's default text form.
  std::string Text() const;

 private:
  std::variant<std::monostate, std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds> v_;
};

struct Attr {
  std::string key;
  Value value;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level l) const = 0;
  virtual Error Handle(const Record& r) = 0;
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  virtual std::shared_ptr<Handler> WithGroup(std::string_view name) = 0;
};

// Accepts no level and drops everything.
class DiscardHandler final : public Handler, public std::enable_shared_from_this<DiscardHandler> {
 public:
  bool Enabled(Level) const override { return false; }
  Error Handle(const Record&) override { return {}; }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string_view) override { return shared_from_this(); }
};

// One line per record: time=<local time with ms and UTC offset> level=… msg=… k=v …
// Values that would break the key=value form are written quoted with escapes.
class KeyValueHandler final : public Handler {
 public:
  KeyValueHandler(std::shared_ptr<Writer> w, Level min);
  bool Enabled(Level l) const override { return l >= min_; }
  Error Handle(const Record& r) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  std::shared_ptr<Handler> WithGroup(std::string_view name) override;

 private:
  std::shared_ptr<std::mutex> mu_;
  std::shared_ptr<Writer> w_;
  Level min_;
  std::string preformatted_;  // " k=v" of the handler's own attributes
  std::string group_;         // "a.b." or empty
};

// Writes s as Go's strconv.Quote would if it cannot stand bare in a key=value line.
void AppendMaybeQuoted(std::string& out, std::string_view s);
// "2025-03-14T08:05:09.004+01:00" in local time.
std::string FormatRFC3339Millis(std::chrono::system_clock::time_point t);

class Logger {
 public:
  // A logger that discards everything.
  Logger();
  explicit Logger(std::shared_ptr<Handler> h);

  const std::shared_ptr<Handler>& handler() const { return h_; }
  bool Enabled(Level l) const { return h_->Enabled(l); }

  void Log(Level l, std::string_view msg, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Debug, msg, std::move(attrs)); }
  void Info(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Info, msg, std::move(attrs)); }
  void Warn(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Warn, msg, std::move(attrs)); }
  void Error(std::string_view msg, std::vector<Attr> attrs = {}) const { Log(Level::Error, msg, std::move(attrs)); }

  Logger With(std::vector<Attr> attrs) const { return Logger(h_->WithAttrs(std::move(attrs))); }
  Logger WithGroup(std::string_view name) const { return Logger(h_->WithGroup(name)); }

 private:
  std::shared_ptr<Handler> h_;
};

}  // namespace kestrune::base::log
