#include <windows.h>

#include "base/winutil.h"
#include "kestrunetray/entry.h"

namespace kestrune::app {

void messageBox(const std::string& caption, const std::string& text) {
  MessageBoxW(nullptr, base::win::Wide(text).c_str(), base::win::Wide(caption).c_str(), MB_ICONINFORMATION | MB_OK);
}

}  // namespace kestrune::app
