// The tray: the notification-area icon with its badge and tooltip, the context menu and
// the way to the settings dialog. It never touches the network: every action is a
// control-channel request, and the status comes from the service's status stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "kestrunetray/ipc.h"
#include "kestrunetray/settings_dialog.h"
#include "kestrunetray/toolkit.h"
#include "kestrunetray/vpn.h"

namespace kestrune::app {

// The tooltip bound of the notification area, in UTF-16 units.
constexpr size_t kTooltipMax = 127;

// "Kestrune: <status text>", cut to kTooltipMax with a trailing ellipsis when longer.
std::string tooltipText(const Status& s);
// text cut at whole characters so that it takes at most `max` UTF-16 units, the last
// being "…" when anything was cut.
std::string clipTooltip(std::string_view text, size_t max = kTooltipMax);

class Tray {
 public:
  using CallFunc = std::function<std::pair<response, base::Error>(const request&)>;

  Tray(Toolkit& tk, base::log::Logger logger);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  base::Error initTray();
  void applyTexts();
  void onStatus(State state, const std::string& detail);
  void onStatusAsync(State state, const std::string& detail);
  std::function<void()> subscribe(OnStatus callback);
  void connect();
  void disconnect();
  void openSettings();
  void openLogFolder();
  base::Error saveSettings(const settingsInput& input, bool reconnect);
  void onTrayMouseUp(int x, int y, MouseButton button);
  // Set once the message loop has ended; later statuses are dropped.
  void setClosing() { closing = true; }

  // Menu entries as shown, top to bottom.
  std::vector<MenuItem> menuItems() const;
  const Status& shown() const { return last; }

  CallFunc call = [](const request& r) { return app::call(r); };
  base::log::Logger log;
  // The log folder; replaceable so that tests need no real one.
  std::function<base::Result<std::filesystem::path>()> logFolder;
  // The stored language; replaceable like logFolder.
  std::function<std::string()> loadLanguage;
  std::function<base::Error(std::string_view)> saveLanguage;

 private:
  struct entry {
    std::string text;
    bool enabled = true;
    bool separator = false;
    std::function<void()> handler;
  };
  size_t addAction(std::function<void()> handler);
  size_t addSeparator();
  base::Error request0(const std::string& op);

  Toolkit& tk_;
  std::map<State, IconId> icons;
  IconId appIcon = 0;
  DialogView* settingsDialog = nullptr;
  std::chrono::steady_clock::time_point lastLeftUp{};
  std::atomic<bool> closing{false};
  std::mutex listenersMu;
  std::map<int, OnStatus> listeners;
  int nextID = 0;
  std::vector<entry> menu;
  size_t mStatus = 0, mConnect = 0, mDisconnect = 0, mSettings = 0, mLogs = 0, mQuit = 0;
  Status last;
};

}  // namespace kestrune::app
