// Files, folders and the environment, with UTF-8 text on every platform.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kestrune::base {

std::filesystem::path PathFromUTF8(std::string_view s);
std::string PathToUTF8(const std::filesystem::path& p);

// The variable's value; nullopt when it is unset.
std::optional<std::string> Getenv(std::string_view name);
// Sets (or with nullopt removes) a variable of this process.
Error Setenv(std::string_view name, std::optional<std::string_view> value);

// Creates a folder and its missing parents. Fails with "mkdir <path>: <reason>".
Error MkdirAll(const std::filesystem::path& p);

// A file opened for appending; every Write goes to the end, even across processes.
class AppendFile final : public Writer {
 public:
  ~AppendFile() override;
  Error Write(std::string_view data) override;
  const std::filesystem::path& path() const { return path_; }

  // Opens or creates the file (owner read/write, others read).
  // Fails with "open <path>: <reason>".
  static Result<std::shared_ptr<AppendFile>> Open(const std::filesystem::path& p);
  // Like Open, for a file in a folder that only this process's user can write: the file
  // is written only when it is a plain file of this user with no other name. Whatever
  // else stands at `p` (a symbolic link, a file of another user, a hard link, a pipe) is
  // never opened through; it is removed and a new file takes its place.
  static Result<std::shared_ptr<AppendFile>> OpenOwned(const std::filesystem::path& p);

 private:
  AppendFile() = default;
  std::filesystem::path path_;
  intptr_t handle_ = -1;
};

// Reads a whole file. Fails with "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::filesystem::path& p);

}  // namespace kestrune::base
