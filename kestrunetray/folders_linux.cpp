/*
 * Finds the program's folders from environment variables, with fixed or home-based fallbacks, and
 * creates them before returning the path. knownDir only creates its folders, while both log
 * folders also pass through ownFolder, which checks what stands there and who owns it.
 */
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>

#include "kestrunetray/logs.h"

namespace kestrune::app {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An empty variable counts as unset, so XDG_CONFIG_HOME="" falls through to HOME.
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

// The two KESTRUNE overrides are used as they are, without the name appended. Otherwise
// "ProgramData" with "Kestrune" gives /var/lib/kestrune, in lower case; variables outside the two
// special cases keep the name's letter case.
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

// A folder of this process's user in which nobody else may write: created if missing,
// refused when something else stands there, and closed to others when it is not.
base::Result<std::filesystem::path> ownFolder(std::filesystem::path p, mode_t mode) {
  if (base::Error e = base::MkdirAll(p)) return base::Fail(e);
  std::string name = base::PathToUTF8(p);
  struct stat st {};
  // lstat does not follow a link in the last position, so a symbolic link is refused below even
  // when it points to a folder.
  if (::lstat(p.c_str(), &st) != 0)
    return base::Fail(base::Error::New(fmt::format("stat {}: {}", name, strerror(errno))));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::New(fmt::format("log folder {}: not a folder", name)));
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Error::New(fmt::format("log folder {}: belongs to another user", name)));
  }
  // The mask includes the setuid, setgid and sticky bits, so the mode must match exactly: 0775 is
  // changed to 0755 when that is asked for. The owner check comes first, so another user's folder
  // is never altered.
  if ((st.st_mode & 07777) != mode && ::chmod(p.c_str(), mode) != 0) {
    return base::Fail(base::Error::New(fmt::format("chmod {}: {}", name, strerror(errno))));
  }
  return p;
}

// Mode 0755 lets other users read the service's logs; the tray's folder below uses 0700 and is
// closed to them.
base::Result<std::filesystem::path> logDir() {
  if (auto o = nonEmpty("KESTRUNE_LOG_DIR")) return ownFolder(base::PathFromUTF8(*o), 0755);
  return ownFolder("/var/log/kestrune", 0755);
}

base::Result<std::filesystem::path> trayLogDir() {
  if (auto x = nonEmpty("XDG_STATE_HOME")) return ownFolder(base::PathFromUTF8(*x) / "kestrune", 0700);
  if (auto h = nonEmpty("HOME")) return ownFolder(base::PathFromUTF8(*h) / ".local" / "state" / "kestrune", 0700);
  return base::Fail(base::Error::New("XDG_STATE_HOME is not set"));
}

}  // namespace kestrune::app
