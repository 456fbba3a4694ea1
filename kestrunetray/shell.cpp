/*
 * Turns clicks on the tray icon and its menu into control-channel requests, and statuses into
 * icon, tooltip, menu and listener updates. Every status takes effect in onStatus; a failed
 * connect or disconnect request goes there too, as a Failed status posted by onStatusAsync. The
 * dialog reaches the tray through the actions that openSettings builds. A mutex guards the
 * listeners, but the menu, the last status and the language flag have no lock, so other threads
 * must hand such changes over with tk_.post. initTray has to succeed before the menu and the icons
 * can be used.
 */
#include "kestrunetray/shell.h"

#include <cstdint>

#include "kestrunetray/config.h"
#include "kestrunetray/i18n.h"
#include "kestrunetray/icons.h"
#include "kestrunetray/logo/logo.h"
#include "kestrunetray/logs.h"

namespace kestrune::app {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// Length of the UTF-8 sequence starting with b; a stray byte counts as one.
size_t seqLen(unsigned char b) {
  // Tested from the longest form down: 0xE2, the first byte of the ellipsis, gives 3. Continuation
  // bytes (0x80 to 0xBF) and values from 0xF8 up give 1, so the caller always moves on.
  if (b >= 0xF0 && b < 0xF8) return 4;
  if (b >= 0xE0) return b < 0xF0 ? 3 : 1;
  if (b >= 0xC0) return 2;
  return 1;
}

}  // namespace

// One pass counts the units of the whole text and remembers in keep the longest prefix, in bytes,
// that leaves one unit for the ellipsis. With max 127, 128 letters give units 128 and keep 126, so
// the result takes 127. max must be at least 1, as max - 1 is unsigned.
std::string clipTooltip(std::string_view text, size_t max) {
  // The notification area counts UTF-16 units: a character outside the basic plane takes
  // two, so counting characters alone could overflow its buffer.
  size_t units = 0, keep = 0;
  for (size_t i = 0; i < text.size();) {
    // The bound keeps a sequence broken off at the end of the text from reaching past it.
    size_t n = std::min(seqLen(static_cast<unsigned char>(text[i])), text.size() - i);
    size_t u = n == 4 ? 2 : 1;
    if (units + u <= max - 1) keep = i + n;
    // Counted even when the character did not fit, so that keep cannot skip it and take a shorter
    // one behind it.
    units += u;
    i += n;
  }
  if (units <= max) return std::string(text);
  return std::string(text.substr(0, keep)) + std::string(kEllipsis);
}

std::string tooltipText(const Status& s) { return clipTooltip(trf("tray.tooltip", s.Text())); }

// Touches nothing in the toolkit yet, which leaves time to replace the hooks before initTray.
Tray::Tray(Toolkit& tk, base::log::Logger logger)
    : log(std::move(logger)),
      logFolder([] { return logDir(); }),
      loadLanguage([] { return loadUI(); }),
      saveLanguage([](std::string_view l) { return saveUI(l); }),
      tk_(tk) {}

// The returned index stays valid because entries are only appended until the menu is cleared as a
// whole. The order of the calls is the order on screen.
size_t Tray::addAction(std::function<void()> handler) {
  menu.push_back(entry{.text = {}, .enabled = true, .separator = false, .handler = std::move(handler)});
  return menu.size() - 1;
}

size_t Tray::addSeparator() {
  menu.push_back(entry{.text = {}, .enabled = false, .separator = true, .handler = {}});
  return menu.size() - 1;
}

// Stops at the first failure and returns it, leaving what was set up before in place.
base::Error Tray::initTray() {
  if (auto e = tk_.createTrayIcon()) return e;
  for (int s = 0; s <= 4; ++s) {
    auto icon = tk_.makeIcon(stateImage(State(s)));
    if (!icon) return icon.error();
    icons[State(s)] = *icon;
  }
  auto app = tk_.makeIcon(logo::Draw(32));
  if (!app) return app.error();
  appIcon = *app;
  tk_.setAppIcon(appIcon);

  // Without this a second call would append the entries again.
  menu.clear();
  mStatus = addAction({});
  menu[mStatus].enabled = false;
  addSeparator();
  mConnect = addAction([this] { connect(); });
  mDisconnect = addAction([this] { disconnect(); });
  addSeparator();
  mSettings = addAction([this] { openSettings(); });
  mLogs = addAction([this] { openLogFolder(); });
  addSeparator();
  mQuit = addAction([this] { tk_.closeMainWindow(); });
  tk_.setTrayMouseHandler([this](int x, int y, MouseButton b) { onTrayMouseUp(x, y, b); });

  // Needs the indices assigned above. The icon is shown last, so it appears with its image,
  // tooltip and menu state already set.
  applyTexts();
  onStatus(State::Disconnected, "");
  return tk_.showTrayIcon();
}

void Tray::applyTexts() {
  if (menu.empty()) return;
  menu[mConnect].text = tr("menu.connect");
  menu[mDisconnect].text = tr("menu.disconnect");
  menu[mSettings].text = tr("menu.settings");
  menu[mLogs].text = tr("menu.logs");
  menu[mQuit].text = tr("menu.quit");
  // onStatus takes the detail by reference and overwrites last, so it is given a copy. Running it
  // again renews the status entry and the tooltip in the new language; the detail stays as
  // received.
  Status s = last;
  onStatus(s.state, s.detail);
}

std::vector<MenuItem> Tray::menuItems() const {
  std::vector<MenuItem> out;
  out.reserve(menu.size());
  for (const auto& m : menu) out.push_back(MenuItem{.text = m.text, .enabled = m.enabled, .separator = m.separator});
  return out;
}

void Tray::onStatus(State state, const std::string& detail) {
  last = Status{.state = state, .detail = detail};
  // A state without an icon leaves the previous one in place.
  if (auto it = icons.find(state); it != icons.end()) tk_.setTrayIcon(it->second);
  tk_.setTrayTooltip(tooltipText(last));
  if (!menu.empty()) {
    menu[mStatus].text = Label(state);
    menu[mConnect].enabled = !Active(state);
    menu[mDisconnect].enabled = Active(state);
  }
  // The listeners run from a copy and without the lock, because one may subscribe or cancel from
  // its callback and the mutex is not recursive. A listener cancelled during the round can still
  // get this one status.
  std::vector<OnStatus> copy;
  {
    std::lock_guard lock(listenersMu);
    copy.reserve(listeners.size());
    for (const auto& [id, fn] : listeners) copy.push_back(fn);
  }
  for (const auto& fn : copy) fn(state, detail);
}

void Tray::onStatusAsync(State state, const std::string& detail) {
  if (closing) return;
  // Captures the detail by value, since the caller's string may be gone when the post runs.
  tk_.post([this, state, detail] { onStatus(state, detail); });
}

std::function<void()> Tray::subscribe(OnStatus callback) {
  int id;
  {
    std::lock_guard lock(listenersMu);
    // Ids are not reused, so calling a cancel function twice does no harm to other listeners. It
    // refers to this tray and must not be called after the tray's end.
    id = ++nextID;
    listeners[id] = std::move(callback);
  }
  return [this, id] {
    std::lock_guard lock(listenersMu);
    listeners.erase(id);
  };
}

base::Error Tray::request0(const std::string& op) {
  request r;
  r.Op = op;
  return call(r).second;
}

void Tray::connect() {
  // Success changes nothing here; the new state arrives as a status of its own.
  if (auto e = request0("connect")) onStatusAsync(State::Failed, e.message());
}

void Tray::disconnect() {
  if (auto e = request0("disconnect")) onStatusAsync(State::Failed, e.message());
}

void Tray::onTrayMouseUp(int, int, MouseButton button) {
  if (button != MouseButton::Left) {
    lastLeftUp = {};
    if (button == MouseButton::Right) {
      // The toolkit draws the menu; the entries and their state are ours.
      auto chosen = tk_.popupMenu(menuItems());
      // Checked against the entries as they are after the menu has closed, not against the copy
      // that was drawn. Separators fail the enabled test.
      if (chosen && *chosen < menu.size() && menu[*chosen].enabled && menu[*chosen].handler) menu[*chosen].handler();
    }
    return;
  }
  auto now = tk_.now();
  // The default time point means that no first release is pending. A release at exactly the
  // double-click time still completes the pair; a later one becomes the first of a new pair.
  if (lastLeftUp == std::chrono::steady_clock::time_point{} || now - lastLeftUp > tk_.doubleClickTime()) {
    lastLeftUp = now;
    return;
  }
  // Cleared so that a third quick click starts a new pair instead of opening again.
  lastLeftUp = {};
  tk_.post([this] { openSettings(); });
}

void Tray::openSettings() {
  if (settingsDialog) {
    settingsDialog->raise();
    return;
  }
  Settings settings;
  bool keyStored = false;
  request r;
  r.Op = "state";
  auto [resp, err] = call(r);
  // The dialog opens even when the service fails, with default settings and no stored key.
  if (err) {
    onStatus(State::Failed, err.message());
  } else {
    if (resp.Settings) {
      settings = *resp.Settings;
      keyStored = resp.HasPSK;
    }
    if (resp.Status) {
      onStatus(resp.Status->State, resp.Status->Detail);
    } else {
      onStatus(State::Failed, std::string(tr("status.serviceMissing")));
    }
  }

  dialogActions actions;
  actions.save = [this](const settingsInput& in, bool reconnect) { return saveSettings(in, reconnect); };
  actions.connect = [this](const settingsInput& in) {
    // A refused save ends the attempt before any connect request is sent.
    if (auto e = saveSettings(in, false)) return e;
    return request0("connect");
  };
  actions.disconnect = [this] { disconnect(); };
  actions.subscribe = [this](OnStatus cb) { return subscribe(std::move(cb)); };
  // Taken after the onStatus calls above, so the dialog starts with the state just fetched.
  actions.status = last;

  dialogHost host;
  host.toolkit = &tk_;
  host.appIcon = appIcon;
  host.icons = &icons;
  host.track = [this](DialogView* v) { settingsDialog = v; };
  // Blocks until the dialog has closed, so the host, the actions and the settings can live on this
  // stack.
  if (auto e = runSettingsDialog(host, settings, loadLanguage(), keyStored, actions)) {
    log.Warn("Could not open settings", {{"err", e}});
  }
}

base::Error Tray::saveSettings(const settingsInput& input, bool reconnect) {
  request r;
  r.Op = "save";
  r.Settings = input.settings;
  r.PSK = input.psk;
  r.Reconnect = reconnect;
  if (auto e = call(r).second) return e;
  // The service has already accepted the settings, so a failure here is logged and the save still
  // counts as successful.
  if (auto e = saveLanguage(input.language)) log.Warn("Could not save the language preference", {{"err", e}});
  // Connect runs this method on a background task, so the switch of language and menu texts is
  // posted. Anything but "de" means English.
  tk_.post([this, de = input.language == "de"] {
    german = de;
    applyTexts();
  });
  log.Info(tr("status.settingsSaved"));
  return {};
}

void Tray::openLogFolder() {
  auto dir = logFolder();
  if (!dir) {
    log.Warn("Log folder unavailable", {{"err", dir.error()}});
    return;
  }
  if (auto e = tk_.shellOpen(*dir)) log.Warn("Could not open the log folder", {{"err", e}});
}

}  // namespace kestrune::app
