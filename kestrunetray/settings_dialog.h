// The settings dialog: edits the settings, the key and the language, and shows the live
// status. It talks to nothing itself; everything goes through the actions the tray hands in.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kestrunetray/ipc.h"
#include "kestrunetray/settings.h"
#include "kestrunetray/toolkit.h"
#include "kestrunetray/vpn.h"

namespace kestrune::app {

struct settingsInput {
  Settings settings;
  std::string language;  // "de" or "en"
  std::string psk;       // as typed; empty keeps the stored key
};

struct dialogActions {
  std::function<base::Error(const settingsInput&, bool reconnect)> save;
  std::function<base::Error(const settingsInput&)> connect;
  std::function<void()> disconnect;
  // Registers a status listener; the result cancels it.
  std::function<std::function<void()>(OnStatus)> subscribe;
  Status status;
};

// What the dialog borrows from the tray.
struct dialogHost {
  Toolkit* toolkit = nullptr;
  IconId appIcon = 0;
  const std::map<State, IconId>* icons = nullptr;
  // Called with the open dialog once it exists and with nullptr when it has closed.
  std::function<void(DialogView*)> track;
};

// Runs the dialog modally; returns when it has closed. The error reports only a failure
// to create it.
base::Error runSettingsDialog(const dialogHost& host, const Settings& settings, std::string_view language,
                              bool keyStored, const dialogActions& actions);

// The form's entries: server, identifier (both trimmed), options, language, key as typed.
settingsInput collectForm(const DialogView& v);
// The settings check, then a key unless one is stored.
base::Error checkInput(const settingsInput& in, bool keyStored);

}  // namespace kestrune::app
