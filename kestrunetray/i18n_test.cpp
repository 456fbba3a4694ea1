#include "kestrunetray/i18n.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace kestrune::app {
namespace {

// Resets the flag in its destructor, so it also runs when an ASSERT leaves the test early.
struct LanguageGuard {
  ~LanguageGuard() { german = false; }
};

// The whole catalogue as users must see it: key, German, English.
const std::vector<std::array<const char*, 3>> kExpected = {
    {"state.disconnected", "Getrennt", "Disconnected"},
    {"state.connecting", "Verbinde", "Connecting"},
    {"state.connected", "Verbunden", "Connected"},
    {"state.reconnecting", "Verbindung wird wiederhergestellt", "Reconnecting"},
    {"state.failed", "Fehler", "Error"},
    {"status.attempt", "Versuch %d", "Attempt %d"},
    {"status.retryIn", "%s \xE2\x80\x93 neuer Versuch in %s", "%s \xE2\x80\x93 retrying in %s"},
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
    {"status.ipOverlap", "IP %s \xE2\x80\x93 \xC3\xBC" "berschneidet sich mit dem lokalen Netz %s",
     "IP %s \xE2\x80\x93 overlaps the local network %s"},
    {"status.serviceMissing", "Dienst nicht erreichbar \xE2\x80\x93 bitte den Kestrune-Dienst installieren",
     "Service not reachable \xE2\x80\x93 please install the Kestrune service"},
    {"status.alreadyRunning", "Verbindung besteht bereits", "Already connected"},
    {"status.settingsSaved", "Einstellungen gespeichert", "Settings saved"},
    {"menu.connect", "Verbinden", "Connect"},
    {"menu.disconnect", "Trennen", "Disconnect"},
    {"menu.settings", "Einstellungen\xE2\x80\xA6", "Settings\xE2\x80\xA6"},
    {"menu.logs", "Log-Ordner \xC3\xB6" "ffnen", "Open log folder"},
    {"menu.quit", "Beenden", "Quit"},
    {"dlg.title", "Kestrune \xE2\x80\x93 Einstellungen", "Kestrune \xE2\x80\x93 Settings"},
    {"dlg.status", "Status:", "Status:"},
    {"dlg.server", "Serveradresse:", "Server address:"},
    {"dlg.localID", "IPsec-Identifier:", "IPsec identifier:"},
    {"dlg.psk", "Pre-Shared-Key:", "Pre-shared key:"},
    {"dlg.pskCueNew", "Pre-Shared-Key", "Pre-shared key"},
    {"dlg.pskCueSaved", "gespeichert \xE2\x80\x93 leer lassen, um ihn zu behalten", "saved \xE2\x80\x93 leave empty to keep it"},
    {"dlg.connectOnStart", "Beim Start verbinden", "Connect on start"},
    {"dlg.autostart", "Mit Windows starten", "Start with Windows"},
    {"dlg.language", "Sprache:", "Language:"},
    {"dlg.save", "Speichern", "Save"},
    {"dlg.cancel", "Abbrechen", "Cancel"},
    {"dlg.connect", "Verbinden", "Connect"},
    {"dlg.disconnect", "Trennen", "Disconnect"},
    {"msg.pskMissing", "Pre-Shared-Key fehlt", "Pre-shared key is missing"},
    {"msg.notOwner",
     "Die Einstellungen geh\xC3\xB6ren einem anderen Benutzer; bitte wenden Sie sich an einen Administrator.",
     "Settings belong to another user; ask an administrator."},
    {"msg.failed", "Fehler", "Error"},
    {"tray.tooltip", "Kestrune: %s", "Kestrune: %s"},
};

// Any added, removed, reordered or reworded entry fails here until kExpected is changed to match.
TEST(Catalogue, EveryKeyInBothLanguagesInOrder) {
  LanguageGuard g;
  auto cat = catalogue();
  // Both sizes are asserted before the loop, because the loop indexes kExpected with positions
  // taken from the catalogue.
  ASSERT_EQ(cat.size(), 44u);
  ASSERT_EQ(kExpected.size(), 44u);
  for (size_t i = 0; i < cat.size(); i++) {
    // Comparing position by position pins the order as well as the set of keys.
    EXPECT_EQ(cat[i].key, kExpected[i][0]);
    german = true;
    // The lookup goes through tr rather than cat[i].de, so a key that appeared twice with
    // different texts would be noticed at its second position.
    EXPECT_EQ(tr(kExpected[i][0]), kExpected[i][1]);
    german = false;
    EXPECT_EQ(tr(kExpected[i][0]), kExpected[i][2]);
  }
}

// "DE" and "de " show that neither letter case nor a trailing space is forgiven.
TEST(Catalogue, LanguageSwitchFollowsStoredValueExactly) {
  LanguageGuard g;
  struct Case {
    const char* stored;
    bool german;
  };
  // "de" comes first, so the "en" case has to clear a flag that is really set.
  for (const Case& c : {Case{"de", true}, Case{"en", false}, Case{"", false}, Case{"DE", false}, Case{"de ", false},
                        Case{"fr", false}}) {
    setLanguage(c.stored);
    // The plain `german` is the global flag, while c.german is the expected value from the table.
    EXPECT_EQ(german.load(), c.german) << '"' << c.stored << '"';
  }
}

// The first checks rely on English being in force, which is the initial value and what the other
// tests' guards restore.
TEST(Trf, FormatsUnknownKeysAndArgumentsSafely) {
  LanguageGuard g;
  EXPECT_EQ(trf("status.attempt", 3), "Attempt 3");
  EXPECT_EQ(trf("status.retryIn", "Connection lost", "2m40s"), "Connection lost \xE2\x80\x93 retrying in 2m40s");
  // With no arguments and no % in the key, formatting returns the key unchanged.
  EXPECT_EQ(trf("no.such.key"), "no.such.key");
  EXPECT_EQ(tr("no.such.key"), "no.such.key");
  // A status text with % is an argument, not part of the format.
  EXPECT_EQ(trf("tray.tooltip", "Error: 100% %d %s"), "Kestrune: Error: 100% %d %s");
  // From here on German applies: "Versuch %d" with 2 becomes "Versuch 2", while the IP text is the
  // same in both languages.
  german = true;
  EXPECT_EQ(trf("status.attempt", 2), "Versuch 2");
  EXPECT_EQ(trf("status.ip", "10.20.30.201"), "IP 10.20.30.201");
}

}  // namespace
}  // namespace kestrune::app
