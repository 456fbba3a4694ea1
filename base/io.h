// Byte sinks for loggers and files.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrune::base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Error Write(std::string_view data) = 0;
};

class NullWriter final : public Writer {
 public:
  Error Write(std::string_view) override { return {}; }
};

// Collects everything written; safe to use from several threads.
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view data) override {
    std::lock_guard lk(mu_);
    buf_.append(data);
    return {};
  }
  std::string str() const {
    std::lock_guard lk(mu_);
    return buf_;
  }

 private:
  mutable std::mutex mu_;
  std::string buf_;
};

}  // namespace kestrune::base

#include <cstdio>

namespace kestrune::base {

// Writes to a C stdio stream, flushing after each write (standard error for command-line hosts).
class StdioWriter final : public Writer {
 public:
  explicit StdioWriter(std::FILE* f) : f_(f) {}
  Error Write(std::string_view data) override {
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size() || std::fflush(f_) != 0) {
      return Error::New("write: stdio stream failed");
    }
    return {};
  }

 private:
  std::FILE* f_;
};

}  // namespace kestrune::base
