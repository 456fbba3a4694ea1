#include "base/run_cmd.h"

#include <cctype>

namespace kestrune::base {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

Error cmdError(const std::string& program, const std::vector<std::string>& args, std::string_view reason,
               std::string_view output) {
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  return Errorf("{} {}: {}: {}", program, joined, reason, trimSpace(output));
}

}  // namespace kestrune::base
