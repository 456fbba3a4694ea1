/*
 * Runs the tray on the calling thread while a second thread feeds it statuses through
 * onStatusAsync. Shut-down depends on its order: closing is set first, then the token is
 * cancelled, and the join keeps `tray` alive until the subscriber has returned. Without the
 * cancel, the join would wait for a subscription that has no reason to end.
 */
#include "kestrunetray/tray_app.h"

#include <thread>

namespace kestrune::app {

bool needsSettings(const response& resp, const base::Error& err) {
  if (err || !resp.Settings) return true;
  // A validation error counts as true here, so refused settings open the dialog.
  if (resp.Settings->Validate()) return true;
  return !resp.HasPSK;
}

base::Error runTrayApp(const trayRun& run) {
  Toolkit& tk = *run.toolkit;
  Tray tray(tk, run.log);
  tray.call = run.call;
  if (run.adjust) run.adjust(tray);
  if (auto e = tray.initTray()) return e;

  auto [token, cancel] = base::WithCancel(base::Context::Background());
  std::jthread subscription([&tray, &run, token = token] {
    run.subscribe(token, [&tray](State s, const std::string& detail) { tray.onStatusAsync(s, detail); });
  });

  auto [resp, err] = tray.call(request{.Op = "state"});
  if (needsSettings(resp, err)) tray.openSettings();

  tk.runLoop();

  // Statuses still on their way would be posted to a window that is gone.
  tray.setClosing();
  run.log.Info("Kestrune tray app stopped");
  cancel();
  subscription.join();
  return {};
}

}  // namespace kestrune::app
