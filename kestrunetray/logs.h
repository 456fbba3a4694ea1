// Known folders and the per-role daily log.
//
// Windows: %ProgramData%\Kestrune, %APPDATA%\Kestrune, the service's logs in
//          %ProgramData%\Kestrune\Logs and each user's tray logs in
//          %LOCALAPPDATA%\Kestrune\Logs.
// Linux:   /var/lib/kestrune, $XDG_CONFIG_HOME/kestrune (~/.config/kestrune), the
//          service's logs in /var/log/kestrune and each user's tray logs in
//          $XDG_STATE_HOME/kestrune (~/.local/state/kestrune); KESTRUNE_DATA_DIR,
//          KESTRUNE_CONFIG_DIR and KESTRUNE_LOG_DIR override the first three (tests use
//          temporary folders this way).
//
// The service runs as root and its log folder is writable by root only, so no user can
// plant a file, a link or a pipe where the service writes; the trays of two users never
// share a folder or a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"

namespace kestrune::app {

// The folder `name` below the base folder named by `variable` ("ProgramData" for the
// machine-wide data, "APPDATA" for the user's), created with missing parents.
// Fails with "<variable> is not set" when the base cannot be found.
base::Result<std::filesystem::path> knownDir(std::string_view variable, std::string_view name);

// The service's log folder, created if missing. Linux: owned by the service's account
// with mode 0755; a folder that others could write in (an older installation shared it
// with the trays) is closed again.
base::Result<std::filesystem::path> logDir();

// This user's tray log folder, created if missing; Linux: mode 0700.
base::Result<std::filesystem::path> trayLogDir();

// "<prefix>-YYYY-MM-DD.log" for the local date of `when`.
std::string dailyLogName(std::string_view prefix, std::chrono::system_clock::time_point when);

// Opens today's log of a role ("service", "tray") for appending: the tray's in
// trayLogDir, the service's in logDir. Links and other users' files are never written
// through (AppendFile::OpenOwned). The date is taken once: a process that runs past
// midnight keeps its start day's file.
base::Result<std::shared_ptr<base::AppendFile>> openDailyLog(
    std::string_view prefix, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The process logger over a daily log: key=value lines, every level from DEBUG up.
base::log::Logger newFileLogger(std::shared_ptr<base::Writer> w);

}  // namespace kestrune::app
