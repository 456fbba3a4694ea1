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
