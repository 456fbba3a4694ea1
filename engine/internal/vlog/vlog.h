// The engine's logger: a printf-style front end over the host's structured logger.
// Messages carry their own module word ("ikev2: ", "esp: "); the logger adds only an
// optional prefix. An absent Logger (default-constructed) does nothing.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "base/printf.h"

namespace kestrune::vlog {

using Level = base::log::Level;
using Structured = base::log::Logger;

// One line per record: "2025/03/14 08:05:09.004211 message k=v …", no level name.
class TextHandler final : public base::log::Handler, public std::enable_shared_from_this<TextHandler> {
 public:
  TextHandler(std::shared_ptr<std::mutex> mu, std::shared_ptr<base::Writer> w, Level level);

  bool Enabled(Level l) const override { return l >= level; }
  base::Error Handle(const base::log::Record& r) override;
  std::shared_ptr<base::log::Handler> WithAttrs(std::vector<base::log::Attr> a) override;
  std::shared_ptr<base::log::Handler> WithGroup(std::string_view name) override;

  std::shared_ptr<std::mutex> mu;  // shared by every handler derived from this one
  std::shared_ptr<base::Writer> w;
  Level level;
  std::vector<base::log::Attr> attrs;
  std::string group;
  bool bare = false;  // leaves the time stamp out
};

class Logger {
 public:
  Logger() = default;  // absent: logs nothing

  template <typename... A>
  void Printf(std::string_view format, const A&... args) const { logf(Level::Info, format, args...); }
  template <typename... A>
  void Debugf(std::string_view format, const A&... args) const { logf(Level::Debug, format, args...); }
  template <typename... A>
  void Warnf(std::string_view format, const A&... args) const { logf(Level::Warn, format, args...); }
  template <typename... A>
  void Errorf(std::string_view format, const A&... args) const { logf(Level::Error, format, args...); }

  bool Enabled(Level l) const { return s && s->Enabled(l); }
  // Same sink, with `prefix` in place of the current one.
  Logger Prefixed(std::string prefix) const;
  // The sink; a discarding logger when absent.
  vlog::Structured Structured() const;

  friend Logger New(vlog::Structured s);

 private:
  template <typename... A>
  void logf(Level l, std::string_view format, const A&... args) const {
    if (!Enabled(l)) return;  // nothing is formatted for a disabled level
    emit(l, base::Sprintf(format, args...));
  }
  void emit(Level l, const std::string& msg) const;

  std::optional<vlog::Structured> s;
  std::string prefix;
};

Logger New(Structured s);
// A structured logger that writes nowhere and accepts only levels above error.
Structured Discard();
// New(s), or New(Discard()) when no logger is given.
Logger From(const std::optional<Structured>& s);
std::shared_ptr<TextHandler> NewTextHandler(std::shared_ptr<base::Writer> w);
Structured StructuredText(std::shared_ptr<base::Writer> w);
Logger Text(std::shared_ptr<base::Writer> w);

}  // namespace kestrune::vlog
