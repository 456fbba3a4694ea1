// The tray's toolkit on Win32: a hidden main window that owns the notification icon
// (version 4) and runs the message loop, icons from RGBA images, the popup menu, the
// settings dialog and the shell.
#pragma once

#include <memory>

#include "base/error.h"
#include "kestrunetray/toolkit.h"

namespace kestrune::app {

// The hidden main window's class name.
inline constexpr wchar_t kTrayWindowClass[] = L"KestruneTrayWindow";
// With KESTRUNE_TRAY_TEST=1 in the environment the main window also answers this
// registered message, for the test driver: wParam 1 returns the icon shown (its IconId,
// or 0 before the icon is in the notification area); wParam 2 closes the open menu as if
// the user had chosen item lParam.
inline constexpr wchar_t kTrayTestMessage[] = L"Kestrune.TrayTest";

// Creates the hidden main window on the calling thread, which becomes the
// user-interface thread.
base::Result<std::unique_ptr<Toolkit>> newWin32Toolkit();

}  // namespace kestrune::app
