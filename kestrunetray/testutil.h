// Helpers shared by the shell's tests.
#pragma once

#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include <fmt/format.h>

#include "base/file.h"

namespace kestrune::app::testing {

// A fresh folder under the system's temporary folder, removed at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / fmt::format("kestrune-{:08x}{:08x}", rd(), rd());
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the scope and restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)), old_(base::Getenv(name_)) {
    (void)base::Setenv(name_, value ? std::optional<std::string_view>(*value) : std::nullopt);
  }
  ~ScopedEnv() { (void)base::Setenv(name_, old_ ? std::optional<std::string_view>(*old_) : std::nullopt); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points every known folder of this platform into `root`.
struct ScopedFolders {
  explicit ScopedFolders(const std::filesystem::path& root);
  std::optional<ScopedEnv> a, b, c, d;
};

}  // namespace kestrune::app::testing
