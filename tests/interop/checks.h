// Small checks the end-to-end tests share: counting words in logs, waiting for a
// condition, and pinging from a namespace.
#pragma once

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "tests/interop/netns.h"

namespace kestrune::interop {

inline size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) n++;
  return n;
}

// Waits for pred, checking every 100 ms, until limit has passed.
inline bool eventually(const std::function<bool()>& pred, std::chrono::steady_clock::duration limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

struct PingResult {
  int sent = 0, received = 0;
  std::string out;
};

// n echoes from ns to `to`, each given two seconds.
inline PingResult ping(const NetNS& ns, const std::string& to, int n, const std::string& interval = "0.2") {
  PingResult r;
  r.out = ns.output("ping -q -n -c " + std::to_string(n) + " -i " + interval + " -W 2 " + to);
  std::smatch m;
  if (std::regex_search(r.out, m, std::regex(R"((\d+) packets transmitted, (\d+) received)"))) {
    r.sent = std::stoi(m[1]);
    r.received = std::stoi(m[2]);
  }
  return r;
}

}  // namespace kestrune::interop
