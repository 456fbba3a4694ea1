// The built-in German/English catalogue and the process-wide language switch.
#pragma once

#include <atomic>
#include <span>
#include <string>
#include <string_view>

#include "base/printf.h"

namespace kestrune::app {

struct CatalogueEntry {
  std::string_view key;
  std::string_view de;
  std::string_view en;
};

// Every entry in its built-in order.
std::span<const CatalogueEntry> catalogue();

// Set means German. The tray sets it from the stored language; the service never does.
extern std::atomic<bool> german;

// Stored language values: exactly "de" means German, anything else English.
void setLanguage(std::string_view stored);

// The key's text in the current language, or the key itself when it is unknown.
std::string_view tr(std::string_view key);

// tr(key) formatted printf-style with args; arguments are data, never part of the format.
template <typename... A>
std::string trf(std::string_view key, const A&... args) {
  return base::Sprintf(tr(key), args...);
}

}  // namespace kestrune::app
