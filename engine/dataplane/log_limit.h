// Per-packet warnings (a failed decapsulation for every garbage datagram, a send error for
// every packet while the network is down) would fill the daily log. A LogLimit lets the
// first one of a kind through, then at most one line per interval, and counts the ones it
// held back so that the next line can say how many there were.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace kestrune::dataplane {

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// The default spacing of lines of one kind.
inline constexpr std::chrono::seconds kLogInterval{60};

// Safe for use from several threads; it is only consulted on failure paths.
class LogLimit {
 public:
  explicit LogLimit(std::chrono::nanoseconds interval = kLogInterval, MonoClock clock = {}) {
    Configure(interval, std::move(clock));
  }

  // Replaces the interval and the clock (tests); an empty clock is the steady clock.
  void Configure(std::chrono::nanoseconds interval, MonoClock clock) {
    std::lock_guard lk(mu_);
    interval_ = interval;
    clock_ = clock ? std::move(clock) : MonoClock([] { return std::chrono::steady_clock::now(); });
  }

  // Counts one occurrence. When it may be logged, returns how many were held back since
  // the last line; while the interval since that line runs, returns nullopt.
  std::optional<uint64_t> Admit() {
    std::lock_guard lk(mu_);
    auto now = clock_();
    if (logged_ && now - last_ < interval_) {
      held_++;
      return std::nullopt;
    }
    logged_ = true;
    last_ = now;
    uint64_t n = held_;
    held_ = 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::chrono::nanoseconds interval_{};
  MonoClock clock_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_{};
  uint64_t held_ = 0;
};

// What a line adds about the occurrences held back before it: "" for none, else
// " (and n more since the last report)".
inline std::string heldBack(uint64_t n) {
  return n == 0 ? std::string() : " (and " + std::to_string(n) + " more since the last report)";
}

}  // namespace kestrune::dataplane
