#include "engine/internal/vlog/vlog.h"

#include <fmt/format.h>

#include "base/localtime.h"

namespace kestrune::vlog {

TextHandler::TextHandler(std::shared_ptr<std::mutex> m, std::shared_ptr<base::Writer> writer, Level l)
    : mu(std::move(m)), w(std::move(writer)), level(l) {}

base::Error TextHandler::Handle(const base::log::Record& r) {
  // The line is built before taking the lock; only the write is serialised.
  std::string line;
  line.reserve(r.message.size() + 48);
  if (!bare) {
    base::LocalTime t = base::ToLocal(r.time);
    line += fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}.{:06d} ", t.year, t.month, t.day, t.hour,
                        t.minute, t.second, t.nanos / 1000);
  }
  line += r.message;
  auto append = [&](const base::log::Attr& a) {
    if (a.key.empty() && a.value.empty()) return;
    line += ' ';
    if (!group.empty()) {
      line += group;
      line += '.';
    }
    line += a.key;
    line += '=';
    line += a.value.Text();
  };
  for (const auto& a : attrs) append(a);
  for (const auto& a : r.attrs) append(a);
  line += '\n';
  std::lock_guard lk(*mu);
  return w->Write(line);
}

std::shared_ptr<base::log::Handler> TextHandler::WithAttrs(std::vector<base::log::Attr> a) {
  if (a.empty()) return shared_from_this();
  auto h = std::make_shared<TextHandler>(*this);
  h->attrs.insert(h->attrs.end(), a.begin(), a.end());
  return h;
}

std::shared_ptr<base::log::Handler> TextHandler::WithGroup(std::string_view name) {
  if (name.empty()) return shared_from_this();
  auto h = std::make_shared<TextHandler>(*this);
  h->group = group.empty() ? std::string(name) : group + "." + std::string(name);
  return h;
}

void Logger::emit(Level l, const std::string& msg) const {
  s->Log(l, prefix.empty() ? msg : prefix + msg);
}

Logger Logger::Prefixed(std::string p) const {
  Logger out = *this;
  out.prefix = std::move(p);
  return out;
}

vlog::Structured Logger::Structured() const {
  if (s) return *s;
  return vlog::Structured(std::make_shared<base::log::DiscardHandler>());
}

Logger New(Structured s) {
  Logger l;
  l.s = std::move(s);
  return l;
}

Structured Discard() {
  return Structured(std::make_shared<TextHandler>(std::make_shared<std::mutex>(),
                                                  std::make_shared<base::NullWriter>(), static_cast<Level>(9)));
}

Logger From(const std::optional<Structured>& s) { return New(s ? *s : Discard()); }

std::shared_ptr<TextHandler> NewTextHandler(std::shared_ptr<base::Writer> w) {
  return std::make_shared<TextHandler>(std::make_shared<std::mutex>(), std::move(w), Level::Info);
}

Structured StructuredText(std::shared_ptr<base::Writer> w) { return Structured(NewTextHandler(std::move(w))); }

Logger Text(std::shared_ptr<base::Writer> w) { return From(StructuredText(std::move(w))); }

}  // namespace kestrune::vlog
