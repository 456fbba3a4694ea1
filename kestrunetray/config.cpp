#include "kestrunetray/config.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/run_cmd.h"
#include "kestrunetray/i18n.h"
#include "kestrunetray/logs.h"

namespace kestrune::app {

namespace {

constexpr std::string_view kMachineVar = "ProgramData";
constexpr std::string_view kUserVar = "APPDATA";
constexpr std::string_view kFolder = "Kestrune";
constexpr std::string_view kSettingsFile = "config.json";
constexpr std::string_view kUIFile = "ui.json";
constexpr std::string_view kOwnerFile = "owner.txt";

// A JSON string literal; invalid UTF-8 becomes U+FFFD instead of failing.
std::string quote(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ".
std::string decoderMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (size_t p = m.find("] "); p != std::string_view::npos) m.remove_prefix(p + 2);
  }
  return std::string(m);
}

base::Error typeError(std::string_view member, std::string_view want, const nlohmann::json& got) {
  return base::Error::New(fmt::format("member \"{}\": expected {}, found {}", member, want, got.type_name()));
}

base::Result<std::filesystem::path> machineFile(std::string_view name) {
  auto dir = knownDir(kMachineVar, kFolder);
  if (!dir) return base::Fail(dir.error());
  return *dir / base::PathFromUTF8(name);
}

}  // namespace

base::Error Settings::Validate() const {
  if (base::trimSpace(Server).empty()) return base::Error::New(std::string(tr("status.serverMissing")));
  if (base::trimSpace(LocalID).empty()) return base::Error::New(std::string(tr("status.idMissing")));
  return {};
}

Settings Settings::Trimmed() const {
  Settings t = *this;
  t.Server = std::string(base::trimSpace(Server));
  t.LocalID = std::string(base::trimSpace(LocalID));
  return t;
}

std::string encodeSettings(const Settings& s) {
  return fmt::format(
      "{{\n"
      "  \"server\": {},\n"
      "  \"localId\": {},\n"
      "  \"connectOnStart\": {},\n"
      "  \"startWithWindows\": {}{}\n"
      "}}",
      quote(s.Server), quote(s.LocalID), s.ConnectOnStart, s.StartWithWindows,
      // Written only when set: files of the form without it stay as they are.
      s.TCPFallback ? ",\n  \"tcpFallback\": true" : "");
}

nlohmann::ordered_json settingsToJSON(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["server"] = s.Server;
  j["localId"] = s.LocalID;
  j["connectOnStart"] = s.ConnectOnStart;
  j["startWithWindows"] = s.StartWithWindows;
  if (s.TCPFallback) j["tcpFallback"] = true;
  return j;
}

base::Error settingsFromJSON(const nlohmann::json& j, Settings& s) {
  if (!j.is_object()) return base::Error::New(fmt::format("expected an object, found {}", j.type_name()));
  base::Error first;
  auto str = [&](const char* name, std::string& out) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) {
      if (!first) first = typeError(name, "a string", *it);
      return;
    }
    out = it->get<std::string>();
  };
  auto flag = [&](const char* name, bool& out) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_boolean()) {
      if (!first) first = typeError(name, "a boolean", *it);
      return;
    }
    out = it->get<bool>();
  };
  str("server", s.Server);
  str("localId", s.LocalID);
  flag("connectOnStart", s.ConnectOnStart);
  flag("startWithWindows", s.StartWithWindows);
  flag("tcpFallback", s.TCPFallback);
  return first;
}

base::Error decodeSettings(std::string_view text, Settings& s) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(decoderMessage(e));
  }
  return settingsFromJSON(j, s);
}

std::pair<Settings, base::Error> loadSettings() {
  Settings s;
  auto path = machineFile(kSettingsFile);
  if (!path) return {s, path.error()};
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) && !ec) return {s, {}};
  auto text = base::ReadFile(*path);
  if (!text) return {s, text.error()};
  if (base::Error e = decodeSettings(*text, s)) return {s, base::Errorf("config.json: {}", base::wrap(e))};
  return {s, {}};
}

base::Error saveSettings(const Settings& s) {
  auto path = machineFile(kSettingsFile);
  if (!path) return path.error();
  return replaceFile(*path, encodeSettings(s), false);
}

base::Result<std::string> loadOwner() {
  auto path = machineFile(kOwnerFile);
  if (!path) return base::Fail(path.error());
  std::error_code ec;
  if (std::filesystem::symlink_status(*path, ec).type() == std::filesystem::file_type::not_found) return std::string();
  auto text = base::ReadFile(*path);
  if (!text) return base::Fail(text.error());
  return std::string(base::trimSpace(*text));
}

base::Error saveOwner(std::string_view user) {
  auto path = machineFile(kOwnerFile);
  if (!path) return path.error();
  return replaceFile(*path, std::string(user) + "\n", false);
}

std::string loadUI() {
  auto dir = knownDir(kUserVar, kFolder);
  if (!dir) return "";
  auto text = base::ReadFile(*dir / base::PathFromUTF8(kUIFile));
  if (!text) return "";
  try {
    auto j = nlohmann::json::parse(*text);
    if (!j.is_object()) return "";
    auto it = j.find("language");
    if (it == j.end() || !it->is_string()) return "";
    return it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

base::Error saveUI(std::string_view language) {
  auto dir = knownDir(kUserVar, kFolder);
  if (!dir) return dir.error();
  return replaceFile(*dir / base::PathFromUTF8(kUIFile), fmt::format("{{\n  \"language\": {}\n}}", quote(language)),
                     false);
}

std::filesystem::path pskFileName() { return "psk.bin"; }

base::Result<std::filesystem::path> pskPath() {
  auto dir = knownDir(kMachineVar, kFolder);
  if (!dir) return base::Fail(dir.error());
  return *dir / pskFileName();
}

bool hasPSK() {
  auto path = pskPath();
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

base::Error savePSK(std::string_view key) {
  auto path = pskPath();
  if (!path) return path.error();
  auto blob = dpapiProtect(std::span(reinterpret_cast<const uint8_t*>(key.data()), key.size()), true);
  if (!blob) return base::Errorf("encrypt pre-shared key: {}", base::wrap(blob.error()));
  std::string_view bytes(reinterpret_cast<const char*>(blob->data()), blob->size());
  if (base::Error e = replaceFile(*path, bytes, true)) return e;
  return restrictToSystem(*path);
}

base::Result<std::string> loadPSK() {
  auto path = pskPath();
  if (!path) return base::Fail(base::Error::Wrapping(std::string(tr("status.keyUnreadable")), {path.error()}));
  std::error_code ec;
  if (std::filesystem::symlink_status(*path, ec).type() == std::filesystem::file_type::not_found) {
    return base::Fail(base::Error::New(std::string(tr("status.noKey"))));
  }
  auto blob = base::ReadFile(*path);
  // The reason stays a hidden cause for the log: the user reads one sentence.
  if (!blob) return base::Fail(base::Error::Wrapping(std::string(tr("status.keyUnreadable")), {blob.error()}));
  auto plain = dpapiUnprotect(std::span(reinterpret_cast<const uint8_t*>(blob->data()), blob->size()));
  if (!plain) return base::Fail(base::Errorf("decrypt pre-shared key: {}", base::wrap(plain.error())));
  std::string key(plain->begin(), plain->end());
  std::fill(plain->begin(), plain->end(), uint8_t{0});
  return key;
}

}  // namespace kestrune::app
