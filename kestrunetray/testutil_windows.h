// Helpers of the Windows tests.
#pragma once

#include <windows.h>

#include <string>

namespace kestrune::app::testing {

// Wine runs these tests too; what it does not model is skipped by name.
inline bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The full path of this test program.
inline std::wstring selfExe() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return buf;
}

}  // namespace kestrune::app::testing
