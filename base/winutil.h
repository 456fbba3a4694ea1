// Windows-only helpers: UTF-8 <-> UTF-16 at the platform boundary, system error texts.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::base::win {

std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);
// The text of GetLastError(), without the trailing line break.
std::string LastErrorText();
std::string ErrorText(unsigned long code);

}  // namespace kestrune::base::win
