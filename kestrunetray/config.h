// Settings and secret storage: the machine-wide settings (config.json), the protected
// pre-shared key (psk.bin) beside them, and the user's language (ui.json).
//
// The service is the only process that reads or writes the settings and the key; the
// tray reaches them through the control channel and owns only the language file. None of
// these functions lock: concurrent saves replace whole files and the last writer wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "kestrunetray/settings.h"

namespace kestrune::app {

// config.json's form: the four members in order, one per line, indented by two spaces,
// and no line break after the closing brace.
std::string encodeSettings(const Settings& s);

// The members of a decoded JSON object laid over `s`: absent or null members keep their
// values and unknown ones are ignored. A member of the wrong type is skipped and reported
// after the others have been applied; a value that is not an object is an error.
base::Error settingsFromJSON(const nlohmann::json& j, Settings& s);
// The record as an object with the members in their fixed order.
nlohmann::ordered_json settingsToJSON(const Settings& s);
// Parses `text` and lays it over `s`; errors carry the decoder's message.
base::Error decodeSettings(std::string_view text, Settings& s);

// The defaults overlaid with what could be read, and the error, if any. A missing file
// is no error; a corrupt one is "config.json: <decoder message>".
std::pair<Settings, base::Error> loadSettings();
// Replaces config.json as a whole.
base::Error saveSettings(const Settings& s);

// The account that owns the settings, the first to save them (PeerIdentity::user), kept in
// owner.txt beside them. Only the service writes it; the folder lets nobody else write.
// "" while no owner is recorded.
base::Result<std::string> loadOwner();
base::Error saveOwner(std::string_view user);

// The stored language; any problem yields "".
std::string loadUI();
base::Error saveUI(std::string_view language);

std::filesystem::path pskFileName();
base::Result<std::filesystem::path> pskPath();
// Whether the key file exists; its content is not checked.
bool hasPSK();
// Protects the key for this machine and replaces psk.bin, readable only by the system.
base::Error savePSK(std::string_view key);
// "no pre-shared key stored" when psk.bin does not exist, "stored pre-shared key cannot
// be read" (wrapping the reason) when it exists but cannot be read, "decrypt pre-shared
// key: …" when it cannot be unprotected.
base::Result<std::string> loadPSK();

// Platform layer.
//
// Machine-scope data protection: a blob that only this machine can turn back into the
// bytes. Windows: CryptProtectData. Linux: AES-256-GCM under a machine key kept in a
// root-only file beside the data (created on first use).
base::Result<std::vector<uint8_t>> dpapiProtect(std::span<const uint8_t> data, bool machine);
base::Result<std::vector<uint8_t>> dpapiUnprotect(std::span<const uint8_t> blob);
// Leaves the file readable and writable by the system account and administrators only
// (Linux: owner root, mode 0600).
base::Error restrictToSystem(const std::filesystem::path& p);
// Replaces `p` with `data` in one step, through a temporary file beside it. With
// `ownerOnly` the file is never readable by anyone but its owner, even briefly.
base::Error replaceFile(const std::filesystem::path& p, std::string_view data, bool ownerOnly);

}  // namespace kestrune::app
