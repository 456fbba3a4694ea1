#include <fmt/format.h>

#include "kestrunetray/logs.h"

namespace kestrune::app {

base::Result<std::filesystem::path> knownDir(std::string_view variable, std::string_view name) {
  auto v = base::Getenv(variable);
  if (!v || v->empty()) return base::Fail(base::Error::New(fmt::format("{} is not set", variable)));
  auto p = base::PathFromUTF8(*v) / base::PathFromUTF8(name);
  if (base::Error e = base::MkdirAll(p)) return base::Fail(e);
  return p;
}

base::Result<std::filesystem::path> trayLogDir() {
  auto dir = knownDir("LOCALAPPDATA", "Kestrune");
  if (!dir) return dir;
  auto p = *dir / "Logs";
  if (base::Error e = base::MkdirAll(p)) return base::Fail(e);
  return p;
}

base::Result<std::filesystem::path> logDir() {
  auto dir = knownDir("ProgramData", "Kestrune");
  if (!dir) return dir;
  auto p = *dir / "Logs";
  if (base::Error e = base::MkdirAll(p)) return base::Fail(e);
  return p;
}

}  // namespace kestrune::app
