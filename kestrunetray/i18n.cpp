/*
 * Holds the fixed table of interface texts in German and English and picks one by key. setLanguage
 * turns the stored language value into a single process-wide flag, and tr reads that flag at each
 * lookup, so a change takes effect from the next call without reloading anything. Texts fetched
 * earlier keep their language. The table is constant, which leaves the flag as the only state that
 * changes.
 */
#include "kestrunetray/i18n.h"

#include <algorithm>
#include <array>

namespace kestrune::app {

// Atomic so that one thread can switch the language while others look up texts. It starts false,
// so texts are English until something sets it.
std::atomic<bool> german{false};

namespace {

// "–" is an en dash (U+2013), "…" the single ellipsis character (U+2026).
constexpr std::array<CatalogueEntry, 44> kCatalogue = {{
    {"state.disconnected", "Getrennt", "Disconnected"},
    {"state.connecting", "Verbinde", "Connecting"},
    {"state.connected", "Verbunden", "Connected"},
    {"state.reconnecting", "Verbindung wird wiederhergestellt", "Reconnecting"},
    {"state.failed", "Fehler", "Error"},
    {"status.attempt", "Versuch %d", "Attempt %d"},
    {"status.retryIn", "%s \u2013 neuer Versuch in %s", "%s \u2013 retrying in %s"},
    {"status.lost", "Verbindung getrennt", "Connection lost"},
    {"status.serverEnded", "Server hat die Sitzung beendet", "Server ended the session"},
    {"status.networkChanged", "Netzwerk hat gewechselt", "Network changed"},
    {"status.handshakeFailed", "Handshake fehlgeschlagen", "Handshake failed"},
    {"status.routingFailed", "Routing fehlgeschlagen", "Routing failed"},
    {"status.serverMissing", "Serveradresse fehlt", "Server address missing"},
    {"status.idMissing", "IPsec-Identifier fehlt", "IPsec identifier missing"},
    {"status.noKey", "kein Pre-Shared-Key gespeichert", "no pre-shared key stored"},
    {"status.keyUnreadable", "gespeicherter Pre-Shared-Key nicht lesbar", "stored pre-shared key cannot be read"},
    {"status.ip", "IP %s", "IP %s"},
    {"status.ipOverlap", "IP %s \u2013 \u00fcberschneidet sich mit dem lokalen Netz %s",
     "IP %s \u2013 overlaps the local network %s"},
    {"status.serviceMissing", "Dienst nicht erreichbar \u2013 bitte den Kestrune-Dienst installieren",
     "Service not reachable \u2013 please install the Kestrune service"},
    {"status.alreadyRunning", "Verbindung besteht bereits", "Already connected"},
    {"status.settingsSaved", "Einstellungen gespeichert", "Settings saved"},
    {"menu.connect", "Verbinden", "Connect"},
    {"menu.disconnect", "Trennen", "Disconnect"},
    {"menu.settings", "Einstellungen\u2026", "Settings\u2026"},
    {"menu.logs", "Log-Ordner \u00f6ffnen", "Open log folder"},
    {"menu.quit", "Beenden", "Quit"},
    {"dlg.title", "Kestrune \u2013 Einstellungen", "Kestrune \u2013 Settings"},
    {"dlg.status", "Status:", "Status:"},
    {"dlg.server", "Serveradresse:", "Server address:"},
    {"dlg.localID", "IPsec-Identifier:", "IPsec identifier:"},
    {"dlg.psk", "Pre-Shared-Key:", "Pre-shared key:"},
    {"dlg.pskCueNew", "Pre-Shared-Key", "Pre-shared key"},
    {"dlg.pskCueSaved", "gespeichert \u2013 leer lassen, um ihn zu behalten", "saved \u2013 leave empty to keep it"},
    {"dlg.connectOnStart", "Beim Start verbinden", "Connect on start"},
    {"dlg.autostart", "Mit Windows starten", "Start with Windows"},
    {"dlg.language", "Sprache:", "Language:"},
    {"dlg.save", "Speichern", "Save"},
    {"dlg.cancel", "Abbrechen", "Cancel"},
    {"dlg.connect", "Verbinden", "Connect"},
    {"dlg.disconnect", "Trennen", "Disconnect"},
    {"msg.pskMissing", "Pre-Shared-Key fehlt", "Pre-shared key is missing"},
    {"msg.notOwner",
     "Die Einstellungen geh\u00f6ren einem anderen Benutzer; bitte wenden Sie sich an einen Administrator.",
     "Settings belong to another user; ask an administrator."},
    {"msg.failed", "Fehler", "Error"},
    {"tray.tooltip", "Kestrune: %s", "Kestrune: %s"},
}};

}  // namespace

// The span refers to static storage and stays valid for the whole run. The control channel also
// searches it by key to recognise a service message by its English text.
std::span<const CatalogueEntry> catalogue() { return kCatalogue; }

// Both outcomes are stored, so a later "en" switches German off again.
void setLanguage(std::string_view stored) { german.store(stored == "de"); }

// For a known key the view points at a constant text; for an unknown one it is the caller's own
// key, so that buffer must outlive the result. trf uses the result as its format, so a % in an
// unknown key would be read as a conversion.
std::string_view tr(std::string_view key) {
  // A linear search in which the first match wins; a second entry with the same key would never be
  // reached.
  auto it = std::find_if(kCatalogue.begin(), kCatalogue.end(), [&](const CatalogueEntry& e) { return e.key == key; });
  if (it == kCatalogue.end()) return key;
  return german.load() ? it->de : it->en;
}

}  // namespace kestrune::app
