// The few Unicode facts our text escaping needs.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

namespace kestrune::base::utf8 {

// The code point at s[i] and its length; {-1, 1} for an invalid or truncated sequence.
std::pair<int32_t, size_t> DecodeRune(std::string_view s, size_t i);
bool IsSpace(int32_t r);
// Printable as Go defines it: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(int32_t r);

}  // namespace kestrune::base::utf8
