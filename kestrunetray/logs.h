// Known folders and the per-role daily log.
//
// Windows: %ProgramData%\Kestrune, %APPDATA%\Kestrune and %ProgramData%\Kestrune\Logs.
// Linux:   /var/lib/kestrune, $XDG_CONFIG_HOME/kestrune (~/.config/kestrune) and
//          /var/log/kestrune; KESTRUNE_DATA_DIR, KESTRUNE_CONFIG_DIR and KESTRUNE_LOG_DIR
//          override them (tests use temporary folders this way).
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

// The log folder, created if missing.
base::Result<std::filesystem::path> logDir();

// "<prefix>-YYYY-MM-DD.log" for the local date of `when`.
std::string dailyLogName(std::string_view prefix, std::chrono::system_clock::time_point when);

// Opens today's log of a role ("service", "tray") for appending. The date is taken once:
// a process that runs past midnight keeps its start day's file.
base::Result<std::shared_ptr<base::AppendFile>> openDailyLog(
    std::string_view prefix, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The process logger over a daily log: key=value lines, every level from DEBUG up.
base::log::Logger newFileLogger(std::shared_ptr<base::Writer> w);

}  // namespace kestrune::app
