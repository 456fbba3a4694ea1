#include "base/file.h"

#include <fstream>
#include <system_error>

namespace kestrune::base {

std::filesystem::path PathFromUTF8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

std::string PathToUTF8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

Error MkdirAll(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return Error::New(fmt::format("mkdir {}: {}", PathToUTF8(p), ec.message()));
  if (!std::filesystem::is_directory(p, ec)) {
    return Error::New(fmt::format("mkdir {}: not a directory", PathToUTF8(p)));
  }
  return {};
}

}  // namespace kestrune::base
