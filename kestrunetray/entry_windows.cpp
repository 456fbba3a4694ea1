/*
 * Starts the Windows tray once per logon session. After taking the named mutex, runTray sets the
 * language, opens the log, creates the toolkit and passes both to runTrayApp; a failure in any of
 * these last three gives status 1.
 */
#include <windows.h>

#include "base/winutil.h"
#include "kestrunetray/config.h"
#include "kestrunetray/entry.h"
#include "kestrunetray/i18n.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/toolkit_windows.h"
#include "kestrunetray/tray_app.h"

namespace kestrune::app {

void messageBox(const std::string& caption, const std::string& text) {
  MessageBoxW(nullptr, base::win::Wide(text).c_str(), base::win::Wide(caption).c_str(), MB_ICONINFORMATION | MB_OK);
}

namespace {

// Held until the process ends.
HANDLE singleton = nullptr;

bool acquireSingleton() {
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\KestruneTraySingleton");
  if (!h) return true;  // the tray starts anyway
  // Read at once, before another call can overwrite it: CreateMutexW also succeeds when the name
  // exists, and only this code tells the two apart.
  DWORD err = GetLastError();
  singleton = h;
  return err != ERROR_ALREADY_EXISTS;
}

}  // namespace

int runTray() {
  if (!acquireSingleton()) return 0;
  setLanguage(loadUI());
  auto file = openDailyLog("tray");
  if (!file) {
    stderrLine(file.error().message());
    return 1;
  }
  base::log::Logger log = newFileLogger(*file);
  log.Info("Kestrune tray app started");
  auto tk = newWin32Toolkit();
  if (!tk) {
    stderrLine(tk.error().message());
    return 1;
  }
  trayRun run;
  // A borrowed pointer: tk keeps ownership and must outlive runTrayApp.
  run.toolkit = tk->get();
  run.log = log;
  if (auto e = runTrayApp(run)) {
    stderrLine(e.message());
    return 1;
  }
  return 0;
}

}  // namespace kestrune::app
