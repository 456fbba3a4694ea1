// The few things the tray needs from a GUI toolkit: a notification-area icon, a popup
// menu, one modal dialog, a message box, the shell and a way back onto the user-interface
// thread. Everything here is called on the user-interface thread, except post and
// background, which any thread may call.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "kestrunetray/logo/image.h"

namespace kestrune::app {

// An icon made by the toolkit from an image; valid for the toolkit's lifetime.
using IconId = int;

enum class MouseButton { Left, Right, Middle };

struct MenuItem {
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// The settings dialog's controls.
enum class Field {
  HeaderIcon,
  HeaderLabel,
  Detail,
  ServerLabel,
  Server,
  LocalIDLabel,
  LocalID,
  PskLabel,
  Psk,
  LanguageLabel,
  Language,
  ConnectOnStart,
  Autostart,
  Connect,
  Disconnect,
  Cancel,
  Save,
};

// The open dialog as its logic sees it. Valid from the created event until the dialog
// has closed.
class DialogView {
 public:
  virtual ~DialogView() = default;
  virtual void setText(Field f, const std::string& text) = 0;  // labels, fields, buttons
  virtual std::string text(Field f) const = 0;
  virtual void setCue(Field f, const std::string& hint) = 0;  // shown while the field is empty
  virtual void setChecked(Field f, bool on) = 0;
  virtual bool checked(Field f) const = 0;
  virtual void setChoices(Field f, const std::vector<std::string>& items, size_t selected) = 0;
  virtual size_t selected(Field f) const = 0;
  virtual void setEnabled(Field f, bool on) = 0;
  virtual void setVisible(Field f, bool on) = 0;
  virtual void setIcon(Field f, IconId icon) = 0;
  // Restores a minimised dialog and brings it to the foreground.
  virtual void raise() = 0;
  // Ends the modal run once the current event has been handled.
  virtual void close() = 0;
  // A modal warning box with an OK button, owned by the dialog.
  virtual void messageBox(const std::string& title, const std::string& text) = 0;
};

// What the toolkit reports about the dialog while it runs.
struct DialogEvents {
  std::function<void(DialogView&)> created;  // built, not yet shown
  std::function<void(Field)> clicked;        // a button; Cancel also for Escape and the close box
};

struct DialogLook {
  std::string title;
  IconId icon = 0;
  int minWidth = 460;  // pixels at 96 DPI
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;

  virtual base::Error createTrayIcon() = 0;
  virtual base::Error showTrayIcon() = 0;
  virtual base::Result<IconId> makeIcon(const logo::Image& image) = 0;
  virtual void setTrayIcon(IconId icon) = 0;
  virtual void setTrayTooltip(const std::string& text) = 0;
  virtual void setAppIcon(IconId icon) = 0;
  // Shows the menu at the pointer and returns the index of the chosen item, if any.
  virtual std::optional<size_t> popupMenu(const std::vector<MenuItem>& items) = 0;
  // Mouse releases on the icon, with the pointer's screen position. The context menu's
  // gesture (a right click, or the menu key) arrives as one Right release.
  virtual void setTrayMouseHandler(std::function<void(int x, int y, MouseButton)> handler) = 0;
  // Asks the main window to close, which ends the message loop.
  virtual void closeMainWindow() = 0;
  // Runs the main window's message loop until the window has closed.
  virtual void runLoop() = 0;

  virtual std::chrono::steady_clock::time_point now() const = 0;
  virtual std::chrono::milliseconds doubleClickTime() const = 0;

  // Runs work on the user-interface thread later; never waits.
  virtual void post(std::function<void()> work) = 0;
  // Runs work on another thread.
  virtual void background(std::function<void()> work) = 0;

  // Builds the dialog, reports events and returns when it has closed; the error reports
  // only a failure to create it.
  virtual base::Error runDialog(const DialogLook& look, DialogEvents events) = 0;

  virtual base::Error shellOpen(const std::filesystem::path& path) = 0;
};

}  // namespace kestrune::app
