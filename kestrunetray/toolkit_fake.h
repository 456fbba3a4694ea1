// A toolkit for tests: records what the tray shows and lets the test play the user.
// Posted and background work waits in queues until the test runs it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrunetray/toolkit.h"

namespace kestrune::app::testing {

class FakeDialog final : public DialogView {
 public:
  explicit FakeDialog(DialogEvents events) : events_(std::move(events)) {}

  void setText(Field f, const std::string& t) override { texts[f] = t; }
  std::string text(Field f) const override { return get(texts, f, std::string()); }
  void setCue(Field f, const std::string& hint) override { cues[f] = hint; }
  void setChecked(Field f, bool on) override { checks[f] = on; }
  bool checked(Field f) const override { return get(checks, f, false); }
  void setChoices(Field f, const std::vector<std::string>& items, size_t sel) override {
    choices[f] = items;
    selection[f] = sel;
  }
  size_t selected(Field f) const override { return get(selection, f, size_t{0}); }
  void setEnabled(Field f, bool on) override { enabled[f] = on; }
  void setVisible(Field f, bool on) override { visible[f] = on; }
  void setIcon(Field f, IconId icon) override { icons[f] = icon; }
  void raise() override { ++raised; }
  void close() override { closed = true; }
  void messageBox(const std::string& title, const std::string& t) override { boxes.emplace_back(title, t); }

  void start() { events_.created(*this); }
  // A user's click: buttons that are disabled cannot be pressed.
  void click(Field f) {
    if (!closed && get(enabled, f, true)) events_.clicked(f);
  }
  bool isEnabled(Field f) const { return get(enabled, f, true); }
  bool isVisible(Field f) const { return get(visible, f, true); }

  std::map<Field, std::string> texts, cues;
  std::map<Field, bool> checks, enabled, visible;
  std::map<Field, std::vector<std::string>> choices;
  std::map<Field, size_t> selection;
  std::map<Field, IconId> icons;
  std::vector<std::pair<std::string, std::string>> boxes;  // (title, text)
  int raised = 0;
  bool closed = false;

 private:
  template <typename M, typename V>
  static V get(const M& m, Field f, V dflt) {
    auto it = m.find(f);
    return it == m.end() ? dflt : it->second;
  }
  DialogEvents events_;
};

class FakeToolkit final : public Toolkit {
 public:
  base::Error createTrayIcon() override { return {}; }
  base::Error showTrayIcon() override {
    trayShown = true;
    return {};
  }
  base::Result<IconId> makeIcon(const logo::Image& image) override {
    images.push_back(image);
    return static_cast<IconId>(images.size());  // 1, 2, …
  }
  void setTrayIcon(IconId icon) override { trayIcon = icon; }
  void setTrayTooltip(const std::string& text) override { tooltip = text; }
  void setAppIcon(IconId icon) override { appIcon = icon; }
  std::optional<size_t> popupMenu(const std::vector<MenuItem>& items) override {
    ++menusShown;
    return choose ? choose(items) : std::nullopt;
  }
  void setTrayMouseHandler(std::function<void(int, int, MouseButton)> handler) override {
    trayMouse = std::move(handler);
  }
  void closeMainWindow() override { ++closeRequests; }
  // The loop runs posted work, lets the test play the user, and runs posted work again.
  void runLoop() override {
    ++loopsRun;
    runPosted();
    if (loop) loop();
    runPosted();
  }

  std::chrono::steady_clock::time_point now() const override { return clock; }
  std::chrono::milliseconds doubleClickTime() const override { return doubleClick; }

  void post(std::function<void()> work) override {
    std::lock_guard lock(postMu);
    posted.push_back(std::move(work));
  }
  void background(std::function<void()> work) override { tasks.push_back(std::move(work)); }

  base::Error runDialog(const DialogLook& l, DialogEvents events) override {
    ++dialogsRun;
    look = l;
    if (failDialog) return failDialog;
    FakeDialog d(std::move(events));
    FakeDialog* outer = dialog;
    dialog = &d;
    d.start();
    if (user) user(d);
    if (!d.closed) d.click(Field::Cancel);  // the user closes the window
    last = d;
    dialog = outer;
    return {};
  }

  base::Error shellOpen(const std::filesystem::path& p) override {
    opened.push_back(p);
    return shellError;
  }

  // Runs posted work, including work posted meanwhile.
  void runPosted() {
    for (;;) {
      std::function<void()> w;
      {
        std::lock_guard lock(postMu);
        if (posted.empty()) return;
        w = std::move(posted.front());
        posted.pop_front();
      }
      w();
    }
  }
  void runTasks() {
    while (!tasks.empty()) {
      auto w = std::move(tasks.front());
      tasks.pop_front();
      w();
    }
  }

  // Test controls.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::chrono::milliseconds doubleClick{500};
  std::function<std::optional<size_t>(const std::vector<MenuItem>&)> choose;
  std::function<void(FakeDialog&)> user;  // plays the user while the dialog runs
  std::function<void()> loop;             // plays the user while the message loop runs
  base::Error failDialog;
  base::Error shellError;

  // What was shown.
  bool trayShown = false;
  std::vector<logo::Image> images;
  IconId trayIcon = 0, appIcon = 0;
  std::string tooltip;
  int menusShown = 0, closeRequests = 0, dialogsRun = 0, loopsRun = 0;
  std::function<void(int, int, MouseButton)> trayMouse;
  std::mutex postMu;  // post may come from any thread
  std::deque<std::function<void()>> posted, tasks;
  DialogLook look;
  FakeDialog* dialog = nullptr;    // the dialog running now
  std::optional<FakeDialog> last;  // a copy of the last dialog as it closed
  std::vector<std::filesystem::path> opened;
};

}  // namespace kestrune::app::testing
