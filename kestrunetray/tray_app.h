// The tray role once its log is open: the tray object, the status subscription, the
// settings dialog at start when the service cannot be reached or the settings are not
// complete, the message loop, and the shut-down in its order.
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "kestrunetray/ipc.h"
#include "kestrunetray/shell.h"
#include "kestrunetray/toolkit.h"

namespace kestrune::app {

struct trayRun {
  Toolkit* toolkit = nullptr;
  base::log::Logger log;
  Tray::CallFunc call = [](const request& r) { return app::call(r); };
  // Keeps a status subscription open until the token is tripped (ipc's subscribe).
  std::function<void(const base::Context&, const OnStatus&)> subscribe = [](const base::Context& token,
                                                                            const OnStatus& onStatus) {
    app::subscribe(token, onStatus);
  };
  // Replace the tray's folder and language hooks (tests).
  std::function<void(Tray&)> adjust;
};

// Whether the answer to the start-up "state" request means the user must see the dialog:
// the request failed, no settings came back, they are not valid, or no key is stored.
bool needsSettings(const response& resp, const base::Error& err);

// Runs the tray until the main window closes. The error reports a failed start (the icon
// or the tray's images could not be made).
base::Error runTrayApp(const trayRun& run);

}  // namespace kestrune::app
