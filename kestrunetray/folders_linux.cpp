#include "kestrunetray/logs.h"

#include <fmt/format.h>

#include <cctype>

namespace kestrune::app {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> nonEmpty(std::string_view var) {
  auto v = base::Getenv(var);
  if (v && !v->empty()) return v;
  return std::nullopt;
}

base::Result<std::filesystem::path> created(std::filesystem::path p) {
  if (base::Error e = base::MkdirAll(p)) return base::Fail(e);
  return p;
}

}  // namespace

base::Result<std::filesystem::path> knownDir(std::string_view variable, std::string_view name) {
  if (variable == "ProgramData") {
    if (auto o = nonEmpty("KESTRUNE_DATA_DIR")) return created(base::PathFromUTF8(*o));
    return created(std::filesystem::path("/var/lib") / base::PathFromUTF8(lower(name)));
  }
  if (variable == "APPDATA") {
    if (auto o = nonEmpty("KESTRUNE_CONFIG_DIR")) return created(base::PathFromUTF8(*o));
    if (auto x = nonEmpty("XDG_CONFIG_HOME")) return created(base::PathFromUTF8(*x) / base::PathFromUTF8(lower(name)));
    if (auto h = nonEmpty("HOME")) return created(base::PathFromUTF8(*h) / ".config" / base::PathFromUTF8(lower(name)));
    return base::Fail(base::Error::New("XDG_CONFIG_HOME is not set"));
  }
  auto v = nonEmpty(variable);
  if (!v) return base::Fail(base::Error::New(fmt::format("{} is not set", variable)));
  return created(base::PathFromUTF8(*v) / base::PathFromUTF8(name));
}

base::Result<std::filesystem::path> logDir() {
  if (auto o = nonEmpty("KESTRUNE_LOG_DIR")) return created(base::PathFromUTF8(*o));
  return created("/var/log/kestrune");
}

}  // namespace kestrune::app
