/*
 * Names the day's log file, opens it in its role's folder and builds the logger that writes to it.
 */
#include "kestrunetray/logs.h"

#include <fmt/format.h>

#include "base/localtime.h"

namespace kestrune::app {

std::string dailyLogName(std::string_view prefix, std::chrono::system_clock::time_point when) {
  base::LocalTime t = base::ToLocal(when);
  return fmt::format("{}-{:04d}-{:02d}-{:02d}.log", prefix, t.year, t.month, t.day);
}

base::Result<std::shared_ptr<base::AppendFile>> openDailyLog(std::string_view prefix,
                                                             std::chrono::system_clock::time_point now) {
  // Only the exact prefix "tray" selects the user's folder; any other prefix goes to the
  // service's. A folder error is returned before a file is touched.
  auto dir = prefix == "tray" ? trayLogDir() : logDir();
  if (!dir) return base::Fail(dir.error());
  return base::AppendFile::OpenOwned(*dir / base::PathFromUTF8(dailyLogName(prefix, now)));
}

base::log::Logger newFileLogger(std::shared_ptr<base::Writer> w) {
  return base::log::Logger(std::make_shared<base::log::KeyValueHandler>(std::move(w), base::log::Level::Debug));
}

}  // namespace kestrune::app
