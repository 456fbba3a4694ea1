/*
 * Implements the tray's toolkit on plain Win32. A hidden top-level window receives the
 * notification icon's events, the shell's restart broadcast and the wake-ups for posted work, and
 * hands them to the toolkit object stored in its user data. Work from other threads goes through a
 * locked queue and runs in that window's procedure, so it also runs while a menu or dialog has its
 * own message loop. The settings dialog starts from an empty template and builds, measures and
 * places its controls in code. Icons live in one list owned by the toolkit and are named by their
 * position counted from 1.
 */
#include "kestrunetray/toolkit_windows.h"

#include <windows.h>
#include <commctrl.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/winutil.h"

namespace kestrune::app {

namespace {

using base::win::Narrow;
using base::win::Wide;

constexpr UINT kTrayCallback = WM_APP + 1;
constexpr UINT kRunPosted = WM_APP + 2;
constexpr UINT kIconID = 1;

base::Error lastError(const std::string& what) { return base::Error::New(what + ": " + base::win::LastErrorText()); }

// Control identifiers of the dialog; Save and Cancel are the dialog manager's OK and
// Cancel, so Enter and Escape reach them.
int controlID(Field f) {
  switch (f) {
    case Field::Save:
      return IDOK;
    case Field::Cancel:
      return IDCANCEL;
    default:
      // Starting at 100 keeps these clear of IDOK (1) and IDCANCEL (2): Server, at position 4 in
      // the enum, becomes 104.
      return 100 + static_cast<int>(f);
  }
}

class WinDialog;

// Travels to WM_INITDIALOG as its lParam. The pointers refer to objects that outlive the modal
// run; dialog carries the new object back to runDialog, which deletes it.
struct DialogParams {
  const DialogLook* look;
  DialogEvents* events;
  const std::vector<HICON>* icons;
  WinDialog* dialog = nullptr;
};

// Borrows the look, the events and the icon list by reference and owns only its two fonts. The
// controls are child windows and go with the dialog window.
class WinDialog final : public DialogView {
 public:
  WinDialog(HWND hwnd, const DialogLook& look, DialogEvents& events, const std::vector<HICON>& icons)
      : hwnd_(hwnd), look_(look), events_(events), icons_(icons) {}
  ~WinDialog() override {
    if (font_) DeleteObject(font_);
    if (bold_) DeleteObject(bold_);
  }

  void build();
  void layout();

  HWND ctl(Field f) const { return GetDlgItem(hwnd_, controlID(f)); }
  void setText(Field f, const std::string& text) override {
    std::string t;
    if (f == Field::Detail) {  // a multi-line edit wants CR LF
      for (char c : text) {
        if (c == '\n') t += '\r';
        t += c;
      }
    } else {
      t = text;
    }
    SetWindowTextW(ctl(f), Wide(t).c_str());
    if (f == Field::HeaderLabel) layout();
  }
  std::string text(Field f) const override {
    // The reported length can exceed the real one, so the buffer is sized by it, plus the
    // terminator, and then cut to the count actually copied.
    HWND h = ctl(f);
    int n = GetWindowTextLengthW(h);
    std::wstring w(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(h, w.data(), n + 1);
    w.resize(static_cast<size_t>(n));
    return Narrow(w);
  }
  void setCue(Field f, const std::string& hint) override {
    std::wstring w = Wide(hint);
    // TRUE keeps the hint visible while the empty field has the focus.
    SendMessageW(ctl(f), EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(w.c_str()));
  }
  void setChecked(Field f, bool on) override { Button_SetCheck(ctl(f), on ? BST_CHECKED : BST_UNCHECKED); }
  bool checked(Field f) const override { return Button_GetCheck(ctl(f)) == BST_CHECKED; }
  void setChoices(Field f, const std::vector<std::string>& items, size_t sel) override {
    HWND h = ctl(f);
    ComboBox_ResetContent(h);
    for (const auto& i : items) ComboBox_AddString(h, Wide(i).c_str());
    ComboBox_SetCurSel(h, static_cast<int>(sel));
  }
  size_t selected(Field f) const override {
    int i = ComboBox_GetCurSel(ctl(f));
    // With nothing selected the combo box answers -1, which is reported as the first entry.
    return i < 0 ? 0 : static_cast<size_t>(i);
  }
  void setEnabled(Field f, bool on) override { EnableWindow(ctl(f), on); }
  void setVisible(Field f, bool on) override {
    // The flag is kept apart from the window's own state because layout also runs before the
    // dialog is shown, when IsWindowVisible would be false for every control. Laying out again
    // closes or opens the row and resizes the dialog.
    if (f == Field::Detail) {
      hiddenDetail_ = !on;
      ShowWindow(ctl(f), on ? SW_SHOWNA : SW_HIDE);
      layout();
      return;
    }
    ShowWindow(ctl(f), on ? SW_SHOWNA : SW_HIDE);
  }
  void setIcon(Field f, IconId icon) override {
    if (f != Field::HeaderIcon) return;
    // Ids count from 1, so id 1 is element 0. An id outside the list clears the picture, and only
    // the background is painted.
    headerIcon_ = icon > 0 && static_cast<size_t>(icon) <= icons_.size() ? icons_[icon - 1] : nullptr;
    InvalidateRect(ctl(f), nullptr, TRUE);
  }
  void raise() override {
    if (IsIconic(hwnd_)) ShowWindow(hwnd_, SW_RESTORE);
    SetForegroundWindow(hwnd_);
  }
  void close() override { EndDialog(hwnd_, 0); }
  void messageBox(const std::string& title, const std::string& text) override {
    MessageBoxW(hwnd_, Wide(text).c_str(), Wide(title).c_str(), MB_ICONWARNING | MB_OK);
  }

  void drawHeaderIcon(const DRAWITEMSTRUCT& d) const {
    FillRect(d.hDC, &d.rcItem, GetSysColorBrush(COLOR_BTNFACE));
    if (headerIcon_) {
      int side = std::min(d.rcItem.right - d.rcItem.left, d.rcItem.bottom - d.rcItem.top);
      DrawIconEx(d.hDC, d.rcItem.left, d.rcItem.top, headerIcon_, side, side, 0, nullptr, DI_NORMAL);
    }
  }
  void clicked(Field f) {
    if (events_.clicked) events_.clicked(f);
  }

 private:
  // Scales a length given at 96 DPI, rounding to nearest: at 144 DPI, 8 becomes 12 and 11 becomes
  // 17.
  int px(int v) const { return MulDiv(v, dpi_, 96); }
  int textWidth(Field f, HFONT font) const;

  HWND hwnd_;
  const DialogLook& look_;
  DialogEvents& events_;
  const std::vector<HICON>& icons_;
  HFONT font_ = nullptr, bold_ = nullptr;
  HICON headerIcon_ = nullptr;
  int dpi_ = 96;
  bool hiddenDetail_ = true;
  bool built_ = false;
};

// Measures with the given font selected, since a fresh device context holds the system font. The
// result is already in device pixels and must not go through px again.
int WinDialog::textWidth(Field f, HFONT font) const {
  HWND h = ctl(f);
  int n = GetWindowTextLengthW(h);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(h, w.data(), n + 1);
  HDC dc = GetDC(hwnd_);
  HGDIOBJ old = SelectObject(dc, font);
  SIZE sz{};
  GetTextExtentPoint32W(dc, w.c_str(), n, &sz);
  SelectObject(dc, old);
  ReleaseDC(hwnd_, dc);
  return sz.cx;
}

// Fonts come first because each control receives one as it is made. The position and size given to
// the controls are placeholders until layout runs.
void WinDialog::build() {
  HDC dc = GetDC(nullptr);
  dpi_ = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  if (dpi_ <= 0) dpi_ = 96;

  NONCLIENTMETRICSW ncm{};
  ncm.cbSize = sizeof ncm;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof ncm, &ncm, 0);
  // The header's bold font is the user's message font with only the weight changed, so both follow
  // the system settings.
  LOGFONTW lf = ncm.lfMessageFont;
  font_ = CreateFontIndirectW(&lf);
  lf.lfWeight = FW_BOLD;
  bold_ = CreateFontIndirectW(&lf);

  HINSTANCE inst = GetModuleHandleW(nullptr);
  struct Spec {
    Field f;
    const wchar_t* cls;
    DWORD style;
    DWORD ex;
  } specs[] = {
      {Field::HeaderIcon, L"STATIC", SS_OWNERDRAW, 0},
      {Field::HeaderLabel, L"STATIC", SS_LEFTNOWORDWRAP, 0},
      {Field::Detail, L"EDIT", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, WS_EX_CLIENTEDGE},
      {Field::ServerLabel, L"STATIC", SS_LEFTNOWORDWRAP, 0},
      {Field::Server, L"EDIT", ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE},
      {Field::LocalIDLabel, L"STATIC", SS_LEFTNOWORDWRAP, 0},
      {Field::LocalID, L"EDIT", ES_AUTOHSCROLL | WS_TABSTOP, WS_EX_CLIENTEDGE},
      {Field::PskLabel, L"STATIC", SS_LEFTNOWORDWRAP, 0},
      {Field::Psk, L"EDIT", ES_AUTOHSCROLL | ES_PASSWORD | WS_TABSTOP, WS_EX_CLIENTEDGE},
      {Field::LanguageLabel, L"STATIC", SS_LEFTNOWORDWRAP, 0},
      {Field::Language, L"COMBOBOX", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 0},
      {Field::ConnectOnStart, L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 0},
      {Field::Autostart, L"BUTTON", BS_AUTOCHECKBOX | WS_TABSTOP, 0},
      {Field::Connect, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0},
      {Field::Disconnect, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0},
      {Field::Cancel, L"BUTTON", BS_PUSHBUTTON | WS_TABSTOP, 0},
      {Field::Save, L"BUTTON", BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
  };
  // Creation order is also the Tab order, so moving an entry in the table changes keyboard
  // navigation.
  for (const auto& s : specs) {
    // Detail starts hidden to agree with the initial value of hiddenDetail_.
    DWORD visible = s.f == Field::Detail ? 0 : WS_VISIBLE;
    HWND h = CreateWindowExW(s.ex, s.cls, L"", WS_CHILD | visible | s.style, 0, 0, 10, 10, hwnd_,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(controlID(s.f))), inst, nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(s.f == Field::HeaderLabel ? bold_ : font_), FALSE);
  }
  SetWindowTextW(hwnd_, Wide(look_.title).c_str());
  if (look_.icon > 0 && static_cast<size_t>(look_.icon) <= icons_.size()) {
    HICON icon = icons_[look_.icon - 1];
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  // Until this is set, layout returns at once, so it cannot measure controls or fonts that do not
  // exist yet.
  built_ = true;
}

// The grid: two columns 8 pixels apart, rows 8 pixels apart, at 96 DPI scaled to the
// display; the detail row takes no room while it is hidden.
void WinDialog::layout() {
  if (!built_) return;
  const int margin = px(11), gap = px(8), rowH = px(23), checkH = px(19), buttonH = px(25), buttonW = px(84),
            icon = px(24), detailH = px(52);
  int labelW = 0;
  for (Field f : {Field::ServerLabel, Field::LocalIDLabel, Field::PskLabel, Field::LanguageLabel})
    labelW = std::max(labelW, textWidth(f, font_));
  // The window widens for long labels so that the fields keep usable room. At 96 DPI with a
  // minimum of 460, labels 100 wide give 460, while labels 300 wide give 500. In the first case
  // the fields start at 11 + 100 + 8 = 119 and are 460 - 11 - 119 = 330 wide.
  int width = std::max(px(look_.minWidth), labelW + px(200));
  int inner = width - 2 * margin;
  int x2 = margin + labelW + gap, w2 = width - margin - x2;
  int y = margin;
  auto place = [&](Field f, int x, int yy, int w, int h) {
    SetWindowPos(ctl(f), nullptr, x, yy, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  };
  place(Field::HeaderIcon, margin, y, icon, icon);
  int labelH = px(18);
  place(Field::HeaderLabel, margin + icon + gap, y + (icon - labelH) / 2, inner - icon - gap, labelH);
  y += icon + gap;
  if (!hiddenDetail_) {
    place(Field::Detail, margin, y, inner, detailH);
    y += detailH + gap;
  }
  int labelOff = (rowH - px(16)) / 2;
  for (auto [label, field] : {std::pair{Field::ServerLabel, Field::Server}, std::pair{Field::LocalIDLabel, Field::LocalID},
                              std::pair{Field::PskLabel, Field::Psk}, std::pair{Field::LanguageLabel, Field::Language}}) {
    place(label, margin, y + labelOff, labelW, px(16));
    // A drop-down list's height includes its open list.
    place(field, x2, y, w2, field == Field::Language ? px(120) : rowH);
    y += rowH + gap;
  }
  place(Field::ConnectOnStart, margin, y, inner, checkH);
  y += checkH + gap;
  place(Field::Autostart, margin, y, inner, checkH);
  y += checkH + gap + px(4);
  // All four buttons share the width of the widest text plus padding, so translated texts fit.
  // Connect and Disconnect are placed from the left edge, Save and Cancel from the right. At 96
  // DPI, with width 460 and buttons of 84, they start at 11 and 101, and at 365 and 275.
  int bw = buttonW;
  for (Field f : {Field::Connect, Field::Disconnect, Field::Cancel, Field::Save})
    bw = std::max(bw, textWidth(f, font_) + px(24));
  place(Field::Connect, margin, y, bw, buttonH);
  place(Field::Disconnect, margin + bw + px(6), y, bw, buttonH);
  place(Field::Save, width - margin - bw, y, bw, buttonH);
  place(Field::Cancel, width - margin - 2 * bw - px(6), y, bw, buttonH);
  y += buttonH + margin;

  // So far width and y describe the client area, for example 460 by 261 at 96 DPI without the
  // detail row and 60 higher with it. The frame and caption are added here; left and top may turn
  // negative, so the size is taken from differences.
  RECT r{0, 0, width, y};
  AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                     static_cast<DWORD>(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)));
  SetWindowPos(hwnd_, nullptr, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// TRUE means the message was handled, FALSE leaves it to the dialog manager. The self pointer is
// null for messages that arrive before WM_INITDIALOG.
INT_PTR CALLBACK dialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<WinDialog*>(GetWindowLongPtrW(hwnd, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      auto* p = reinterpret_cast<DialogParams*>(lp);
      auto* d = new WinDialog(hwnd, *p->look, *p->events, *p->icons);
      // Both pointers are stored before build, because creating and filling controls can send
      // notifications back into this procedure.
      p->dialog = d;
      SetWindowLongPtrW(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(d));
      d->build();
      d->layout();
      if (p->events->created) p->events->created(*d);
      // The created handler sets the texts, which can change the label and button widths. This
      // second pass must come before centring, which uses the final size.
      d->layout();
      // Centre on the work area.
      RECT wa{}, r{};
      SystemParametersInfoW(SPI_GETWORKAREA, 0, &wa, 0);
      GetWindowRect(hwnd, &r);
      // The work area's own origin is added because a taskbar at the left or top moves it away
      // from zero. A window 500 wide in an area from 0 to 1920 lands at 710.
      SetWindowPos(hwnd, nullptr, wa.left + ((wa.right - wa.left) - (r.right - r.left)) / 2,
                   wa.top + ((wa.bottom - wa.top) - (r.bottom - r.top)) / 2, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      SetForegroundWindow(hwnd);
      return TRUE;
    }
    case WM_DRAWITEM:
      if (self && wp == static_cast<WPARAM>(controlID(Field::HeaderIcon))) {
        self->drawHeaderIcon(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
        return TRUE;
      }
      return FALSE;
    case WM_COMMAND: {
      // Enter, Escape and the close box also arrive as WM_COMMAND with a zero high word, which
      // equals BN_CLICKED, so they pass this test. None of them ends the dialog here; the clicked
      // handler has to call close.
      if (!self || HIWORD(wp) != BN_CLICKED) return FALSE;
      int id = LOWORD(wp);
      for (Field f : {Field::Connect, Field::Disconnect, Field::Cancel, Field::Save}) {
        if (id == controlID(f)) {
          self->clicked(f);
          return TRUE;
        }
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

class WinToolkit final : public Toolkit {
 public:
  base::Error create();
  ~WinToolkit() override;

  // Only prepares the data; showTrayIcon adds the icon. It resets the whole structure, so it must
  // run before the icon and tooltip are set or their values are lost.
  base::Error createTrayIcon() override {
    nid_ = NOTIFYICONDATAW{};
    nid_.cbSize = sizeof nid_;
    nid_.hWnd = hwnd_;
    nid_.uID = kIconID;
    // Under version 4 the shell shows the standard tooltip only when NIF_SHOWTIP is given.
    nid_.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid_.uCallbackMessage = kTrayCallback;
    return {};
  }
  base::Error showTrayIcon() override {
    // Set before the attempt, so that even after a failure the icon is added when the taskbar
    // announces itself.
    wantShown_ = true;
    if (!addIcon()) return lastError("Shell_NotifyIconW");
    return {};
  }
  base::Result<IconId> makeIcon(const logo::Image& image) override;
  void setTrayIcon(IconId icon) override {
    if (icon <= 0 || static_cast<size_t>(icon) > icons_.size()) return;
    shownIcon_ = icon;
    // The structure is updated even while the icon is not in the tray; addIcon later sends the
    // latest picture and tooltip from it.
    nid_.hIcon = icons_[icon - 1];
    modify();
  }
  void setTrayTooltip(const std::string& text) override {
    std::wstring w = Wide(text);
    // Longer text is cut to leave room for the terminator.
    size_t n = std::min(w.size(), std::size(nid_.szTip) - 1);
    std::memcpy(nid_.szTip, w.data(), n * sizeof(wchar_t));
    nid_.szTip[n] = L'\0';
    modify();
  }
  void setAppIcon(IconId icon) override {
    if (icon <= 0 || static_cast<size_t>(icon) > icons_.size()) return;
    SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icons_[icon - 1]));
    SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icons_[icon - 1]));
  }
  std::optional<size_t> popupMenu(const std::vector<MenuItem>& items) override;
  void setTrayMouseHandler(std::function<void(int, int, MouseButton)> handler) override { mouse_ = std::move(handler); }
  void closeMainWindow() override {
    // SendMessageW returns after the window has been destroyed. WM_DESTROY clears hwnd_, so a
    // second call does nothing.
    if (hwnd_) SendMessageW(hwnd_, WM_CLOSE, 0, 0);
  }
  void runLoop() override {
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
  }
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::milliseconds doubleClickTime() const override { return std::chrono::milliseconds(GetDoubleClickTime()); }
  void post(std::function<void()> work) override {
    {
      // The work is queued before the wake-up is sent; the other way round, the window could drain
      // an empty queue and leave the work waiting.
      std::lock_guard lock(postMu_);
      posted_.push_back(std::move(work));
    }
    // Once the window is gone, work is dropped: PostMessageW to no window would land on
    // the calling thread's own queue.
    if (HWND h = postTarget_.load()) PostMessageW(h, kRunPosted, 0, 0);
  }
  void background(std::function<void()> work) override {
    std::lock_guard lock(postMu_);
    // The thread starts at once and stays in the list until the destructor joins it. The work
    // receives no stop token, so it must finish by itself.
    tasks_.emplace_back(std::move(work));
  }
  base::Error runDialog(const DialogLook& look, DialogEvents events) override;
  base::Error shellOpen(const std::filesystem::path& path) override {
    auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", path.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success by a value above 32, not by a real handle.
    if (r > 32) return {};
    return lastError("ShellExecuteW");
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

 private:
  bool addIcon() {
    if (!Shell_NotifyIconW(NIM_ADD, &nid_)) return false;
    added_ = true;
    // The shell needs the version after every add, and handle relies on the version 4 message
    // layout. A copy is used so that uVersion, which shares storage with another member, does not
    // alter nid_.
    NOTIFYICONDATAW v = nid_;
    v.uVersion = NOTIFYICON_VERSION_4;
    Shell_NotifyIconW(NIM_SETVERSION, &v);
    return true;
  }
  void modify() {
    if (added_) Shell_NotifyIconW(NIM_MODIFY, &nid_);
  }
  void runPosted() {
    for (;;) {
      std::function<void()> w;
      {
        std::lock_guard lock(postMu_);
        if (posted_.empty()) return;
        // The item leaves the queue before it runs, and it runs without the lock. It may therefore
        // post more work or open a dialog whose message loop enters this function again, without a
        // deadlock or a second run.
        w = std::move(posted_.front());
        posted_.pop_front();
      }
      w();
    }
  }

  HWND hwnd_ = nullptr;
  // A copy of hwnd_ for post, which may run on any thread; hwnd_ itself belongs to the
  // user-interface thread.
  std::atomic<HWND> postTarget_{nullptr};
  NOTIFYICONDATAW nid_{};
  bool added_ = false, wantShown_ = false;
  IconId shownIcon_ = 0;
  std::vector<HICON> icons_;
  std::function<void(int, int, MouseButton)> mouse_;
  POINT anchor_{};
  bool haveAnchor_ = false;
  UINT taskbarCreated_ = 0, testMessage_ = 0;
  std::optional<size_t> testChoice_;
  bool menuOpen_ = false;
  // Guards posted_ and tasks_.
  std::mutex postMu_;
  std::deque<std::function<void()>> posted_;
  std::list<std::jthread> tasks_;
};

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // CreateWindowExW passes the toolkit as its last argument. It is stored here, before
  // CreateWindowExW returns and hwnd_ is set, so handle gets the window as a parameter. Messages
  // that come even earlier take the default path.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* tk = reinterpret_cast<WinToolkit*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (tk) return tk->handle(hwnd, msg, wp, lp);
  return DefWindowProcW(hwnd, msg, wp, lp);
}

base::Error WinToolkit::create() {
  INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&icc);
  HINSTANCE inst = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = inst;
  wc.lpszClassName = kTrayWindowClass;
  // An existing class is accepted, so a second toolkit in the same process can be created.
  if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return lastError("RegisterClassExW");
  taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
  const char* test = std::getenv("KESTRUNE_TRAY_TEST");
  // Without the variable testMessage_ stays 0, and handle never enters the test branch.
  if (test && std::string(test) == "1") testMessage_ = RegisterWindowMessageW(kTrayTestMessage);
  // A top-level window that is never shown: a message-only window would miss the
  // taskbar's broadcast when the shell restarts.
  hwnd_ = CreateWindowExW(0, kTrayWindowClass, L"Kestrune", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 300,
                          200, nullptr, nullptr, inst, this);
  if (!hwnd_) return lastError("CreateWindowExW");
  postTarget_ = hwnd_;
  return {};
}

WinToolkit::~WinToolkit() {
  if (added_) Shell_NotifyIconW(NIM_DELETE, &nid_);
  // Destroying the window runs WM_DESTROY through handle, which clears postTarget_. Tasks still
  // being joined can then call post without reaching a dead window, and the icons go last, after
  // their users.
  if (hwnd_ && IsWindow(hwnd_)) DestroyWindow(hwnd_);
  tasks_.clear();  // joins the dialog's Connect tasks
  for (HICON i : icons_) DestroyIcon(i);
}

base::Result<IconId> WinToolkit::makeIcon(const logo::Image& image) {
  const int w = image.width(), h = image.height();
  BITMAPV5HEADER bh{};
  bh.bV5Size = sizeof bh;
  bh.bV5Width = w;
  bh.bV5Height = -h;  // top-down
  bh.bV5Planes = 1;
  bh.bV5BitCount = 32;
  bh.bV5Compression = BI_BITFIELDS;
  // With these masks a pixel is one 32-bit value with alpha in the top byte, then red, green and
  // blue.
  bh.bV5RedMask = 0x00FF0000;
  bh.bV5GreenMask = 0x0000FF00;
  bh.bV5BlueMask = 0x000000FF;
  bh.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC dc = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bh), DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, dc);
  if (!colour) return std::unexpected(lastError("CreateDIBSection"));
  // Icons take straight alpha; our images are premultiplied.
  auto* px = static_cast<std::uint32_t*>(bits);
  // A width of 16 needs 2 bytes per row, a width of 20 needs 4.
  const int stride = ((w + 15) / 16) * 2;  // mask rows are whole 16-bit words
  std::vector<std::uint8_t> mask(static_cast<size_t>(stride) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      logo::Rgba p = image.at(x, y);
      std::uint32_t r = 0, g = 0, b = 0;
      // Dividing by alpha undoes the premultiplication, and adding half of alpha rounds to
      // nearest: red 64 at alpha 128 gives (16320 + 64) / 128 = 128. Zero alpha would divide by
      // zero, so such a pixel stays black and gets its mask bit, which marks it as transparent.
      // For x = 10 that is bit 0x20 of the row's second byte.
      if (p.a) {
        r = (p.r * 255u + p.a / 2) / p.a;
        g = (p.g * 255u + p.a / 2) / p.a;
        b = (p.b * 255u + p.a / 2) / p.a;
      } else {
        mask[static_cast<size_t>(y) * stride + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
      px[static_cast<size_t>(y) * w + x] = (std::uint32_t{p.a} << 24) | (std::min(r, 255u) << 16) |
                                           (std::min(g, 255u) << 8) | std::min(b, 255u);
    }
  }
  HBITMAP monochrome = CreateBitmap(w, h, 1, 1, mask.data());
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmMask = monochrome;
  ii.hbmColor = colour;
  HICON icon = monochrome ? CreateIconIndirect(&ii) : nullptr;
  // The error text is taken before the bitmaps are deleted, as those calls could replace the last
  // error. CreateIconIndirect copies both bitmaps, so they are released on success too.
  auto err = icon ? base::Error{} : lastError("CreateIconIndirect");
  DeleteObject(colour);
  if (monochrome) DeleteObject(monochrome);
  if (!icon) return std::unexpected(err);
  icons_.push_back(icon);
  return static_cast<IconId>(icons_.size());
}

std::optional<size_t> WinToolkit::popupMenu(const std::vector<MenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return std::nullopt;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (it.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    } else {
      // Commands are the index plus 1 because TrackPopupMenuEx returns 0 when nothing was chosen.
      // Separators count as well: items[2] has command 3 and is returned as 2.
      AppendMenuW(menu, MF_STRING | (it.enabled ? MF_ENABLED : MF_GRAYED), i + 1, Wide(it.text).c_str());
    }
  }
  POINT at = anchor_;
  if (!haveAnchor_) GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(hwnd_);
  // A choice left from an earlier menu must not answer for this one.
  testChoice_.reset();
  menuOpen_ = true;
  UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON;
  flags |= GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  auto cmd = static_cast<size_t>(TrackPopupMenuEx(menu, flags, at.x, at.y, hwnd_, nullptr));
  menuOpen_ = false;
  // The empty message makes the menu's owner process its queue, a known need for notification-icon
  // menus to close properly the next time.
  PostMessageW(hwnd_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  // EndMenu makes the call above return 0, so a test's choice is looked up separately; it is
  // already an index counted from 0.
  if (cmd == 0 && testChoice_) return testChoice_;
  if (cmd == 0) return std::nullopt;
  return cmd - 1;
}

base::Error WinToolkit::runDialog(const DialogLook& look, DialogEvents events) {
  // An empty template: the controls are made and placed by the dialog itself.
  alignas(4) std::uint16_t tpl[32] = {};
  // The zeroed buffer is larger than the 18-byte fixed part and the three empty words after it.
  // DLGTEMPLATE must start on a 4-byte boundary, hence the alignas.
  auto* t = reinterpret_cast<DLGTEMPLATE*>(tpl);
  t->style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME;
  t->dwExtendedStyle = WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;
  t->cdit = 0;
  t->cx = 300;
  t->cy = 200;
  // Menu, class and title follow the fixed part as empty words.
  DialogParams p{&look, &events, &icons_};
  // Blocks in its own message loop until EndDialog. The locals that p points to stay alive for
  // that whole time, and the dialog object is deleted only afterwards, when no message can reach
  // it.
  INT_PTR r = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t, nullptr, dialogProc, reinterpret_cast<LPARAM>(&p));
  base::Error err;
  if (r == -1) err = lastError("DialogBoxIndirectParamW");
  delete p.dialog;
  return err;
}

LRESULT WinToolkit::handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRunPosted) {
    runPosted();
    return 0;
  }
  if (msg == kTrayCallback) {
    // Version 4: the event in the low word of lParam, the anchor point in wParam.
    anchor_ = POINT{GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
    // The anchor is kept for popupMenu, which the mouse handler may call. The coordinates are read
    // as signed values, since monitors left of or above the primary one have negative positions.
    haveAnchor_ = true;
    UINT event = LOWORD(lp);
    if (!mouse_) return 0;
    // A right click brings WM_RBUTTONUP and then WM_CONTEXTMENU; the menu opens once.
    if (event == WM_LBUTTONUP) mouse_(anchor_.x, anchor_.y, MouseButton::Left);
    if (event == WM_MBUTTONUP) mouse_(anchor_.x, anchor_.y, MouseButton::Middle);
    if (event == WM_CONTEXTMENU) mouse_(anchor_.x, anchor_.y, MouseButton::Right);
    return 0;
  }
  if (taskbarCreated_ && msg == taskbarCreated_) {
    // A restarted shell has lost the icon, so it is added again from nid_ with its current picture
    // and tooltip.
    added_ = false;
    if (wantShown_) addIcon();
    return 0;
  }
  if (testMessage_ && msg == testMessage_) {
    // Request 1 answers with the id of the icon in the tray, or 0 if there is none. Request 2
    // picks the item given in lParam from the open menu and answers 1.
    if (wp == 1) return added_ ? shownIcon_ : 0;
    if (wp == 2 && menuOpen_) {
      testChoice_ = static_cast<size_t>(lp);
      EndMenu();
      return 1;
    }
    return 0;
  }
  switch (msg) {
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_DESTROY:
      // The icon is removed while its window still exists. Clearing both handles afterwards stops
      // new wake-ups and keeps the destructor from destroying the window again; the quit message
      // ends runLoop.
      if (added_) Shell_NotifyIconW(NIM_DELETE, &nid_);
      added_ = false;
      postTarget_ = nullptr;
      hwnd_ = nullptr;
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

}  // namespace

// Call this on the thread that will run the loop, because a window's messages go to the thread
// that created it. If create fails, the partly built toolkit is destroyed here.
base::Result<std::unique_ptr<Toolkit>> newWin32Toolkit() {
  auto tk = std::make_unique<WinToolkit>();
  if (auto e = tk->create()) return std::unexpected(e);
  return std::unique_ptr<Toolkit>(std::move(tk));
}

}  // namespace kestrune::app
