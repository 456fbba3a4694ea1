/*
 * Runs the settings dialog through a real Tray on a fake toolkit, so a click in the dialog passes
 * through the tray's own save, connect and disconnect code and ends as a request recorded by the
 * fixture. A test supplies a function that plays the user; it runs while openSettings is still on
 * the stack, and the results are checked there or after the dialog has closed. Background tasks
 * and work posted to the user-interface thread wait in the fake until a test calls runTasks and
 * then runPosted, which lets a test look at the moments in between.
 */
#include "kestrunetray/settings_dialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/io.h"
#include "base/log.h"
#include "kestrunetray/i18n.h"
#include "kestrunetray/shell.h"
#include "kestrunetray/toolkit_fake.h"

namespace kestrune::app {
namespace {

using testing::FakeDialog;
using testing::FakeToolkit;

// The dialog as the tray runs it, with the control channel replaced by a recording fake.
class DialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    german = false;
    // Records the request before choosing the answer, so a refused operation also shows up in
    // ops(). The state reply is built from stored and keyStored at the time of the call; a test
    // can change them between two openings.
    tray.call = [this](const request& r) {
      requests.push_back(r);
      response resp{.OK = true};
      if (r.Op == "state") {
        resp.Status = statusDTO{State::Disconnected, ""};
        resp.Settings = stored;
        resp.HasPSK = keyStored;
      }
      auto it = refuse.find(r.Op);
      if (it != refuse.end()) return std::pair<response, base::Error>{response{}, base::Error::New(it->second)};
      return std::pair<response, base::Error>{resp, base::Error{}};
    };
    // Keeps the tests away from the real language preference. Loading yields "en" whatever a test
    // has saved before.
    tray.loadLanguage = [] { return std::string("en"); };
    tray.saveLanguage = [](std::string_view) { return base::Error{}; };
    // An Error converts to true when something failed, so ASSERT_FALSE demands success here and in
    // the other tests.
    ASSERT_FALSE(tray.initTray());
  }
  // german is shared by all tests in the program, and a saved "de" would otherwise leak into the
  // next one. A test that types a key not in this list has to add it, or the log check does not
  // cover it.
  void TearDown() override {
    german = false;
    // No typed key ever reaches the log.
    for (const char* key : {"secret", "new key", "typed"}) EXPECT_EQ(logText->str().find(key), std::string::npos);
  }

  // Opens the dialog and plays the user in it.
  void open(std::function<void(FakeDialog&)> user) {
    // The dialog is modal: user has run to its end when openSettings returns, so it may capture
    // the test's locals by reference.
    tk.user = std::move(user);
    tray.openSettings();
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.Op);
    return out;
  }

  // tk and logText have to stand before tray, whose initializer uses both; members are built in
  // the order of their declaration.
  FakeToolkit tk;
  std::shared_ptr<base::StringWriter> logText = std::make_shared<base::StringWriter>();
  Tray tray{tk, base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logText, base::log::Level::Debug))};
  Settings stored{.Server = "vpn.example.org", .LocalID = "pc-1"};
  bool keyStored = true;
  std::map<std::string, std::string> refuse;  // op → error text
  std::vector<request> requests;
};

TEST_F(DialogTest, ShowsTheStoredValuesInEnglish) {
  open([](FakeDialog& d) {
    EXPECT_EQ(d.text(Field::ServerLabel), "Server address:");
    EXPECT_EQ(d.text(Field::Server), "vpn.example.org");
    EXPECT_EQ(d.text(Field::LocalID), "pc-1");
    EXPECT_EQ(d.text(Field::Psk), "");
    // The state reply says only that a key is stored, not what it is. The field therefore stays
    // empty and the cue carries the information.
    EXPECT_EQ(d.cues[Field::Psk], "saved \u2013 leave empty to keep it");
    EXPECT_EQ(d.choices[Field::Language], (std::vector<std::string>{"English", "Deutsch"}));
    EXPECT_EQ(d.selected(Field::Language), 0u);
    EXPECT_FALSE(d.checked(Field::ConnectOnStart));
    EXPECT_TRUE(d.checked(Field::Autostart));
    EXPECT_EQ(d.text(Field::Save), "Save");
    EXPECT_EQ(d.text(Field::HeaderLabel), "Status: Disconnected");
    EXPECT_FALSE(d.isVisible(Field::Detail));
  });
  EXPECT_EQ(tk.look.title, "Kestrune \u2013 Settings");
  // The fake numbers icons from 1: initTray makes five state icons, 1 to 5, and then the logo, 6.
  EXPECT_EQ(tk.look.icon, 6);
  EXPECT_EQ(tk.look.minWidth, 460);
}

TEST_F(DialogTest, SaveWithAStoredKeyLeftEmptyKeepsItAndTrimsOnlyServerAndIdentifier) {
  struct Case {
    std::string psk, wantPsk;
  } cases[] = {{"", ""}, {"  new key ", "  new key "}};
  for (const auto& c : cases) {
    requests.clear();
    open([&](FakeDialog& d) {
      d.setText(Field::Server, "  gw.example.net \t");
      d.setText(Field::LocalID, " pc-2 ");
      d.setText(Field::Psk, c.psk);
      d.setChecked(Field::ConnectOnStart, true);
      d.click(Field::Save);
      EXPECT_TRUE(d.closed);
      EXPECT_TRUE(d.boxes.empty());
    });
    // "state" comes from opening the dialog and "save" from the click. Since requests is cleared
    // in each pass, index 1 is the save both times.
    ASSERT_EQ(ops(), (std::vector<std::string>{"state", "save"}));
    EXPECT_EQ(requests[1].Settings, (Settings{.Server = "gw.example.net", .LocalID = "pc-2", .ConnectOnStart = true}));
    EXPECT_EQ(requests[1].PSK, c.wantPsk);
    // Save asks the service to reconnect, while Connect sends false because it follows up with its
    // own request.
    EXPECT_TRUE(requests[1].Reconnect);
  }
}

// Blanks count as missing: " " and a tab are trimmed to nothing before the check. An empty key is
// an error only when none is stored, hence keyStored in each case.
TEST_F(DialogTest, BadInputShowsAnErrorSendsNothingAndKeepsTheDialogOpen) {
  struct Case {
    bool de;
    std::string server, id, psk;
    bool keyStored;
    Field button;
    std::string title, text;
  } cases[] = {
      {false, " ", "pc-1", "k", true, Field::Save, "Error", "Server address missing"},
      {false, "gw", "\t", "k", true, Field::Connect, "Error", "IPsec identifier missing"},
      {false, "gw", "pc-1", "", false, Field::Save, "Error", "Pre-shared key is missing"},
      {false, "gw", "pc-1", "", false, Field::Connect, "Error", "Pre-shared key is missing"},
      {true, "", "pc-1", "k", true, Field::Save, "Fehler", "Serveradresse fehlt"},
      {true, "gw", "pc-1", "", false, Field::Connect, "Fehler", "Pre-Shared-Key fehlt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Set directly and before opening, so that the dialog and its error box take their texts in
    // the language of the case.
    german = c.de;
    keyStored = c.keyStored;
    requests.clear();
    open([&](FakeDialog& d) {
      d.setText(Field::Server, c.server);
      d.setText(Field::LocalID, c.id);
      d.setText(Field::Psk, c.psk);
      d.click(c.button);
      EXPECT_FALSE(d.closed);
      EXPECT_EQ(d.boxes, (std::vector<std::pair<std::string, std::string>>{{c.title, c.text}}));
      EXPECT_EQ(d.text(Field::Server), c.server);  // input intact
      EXPECT_TRUE(d.isEnabled(Field::Connect));
    });
    // For Connect the check comes before any background work is queued; an error found later would
    // leave a task here.
    EXPECT_TRUE(tk.tasks.empty());
    EXPECT_EQ(ops(), std::vector<std::string>{"state"});
  }
}

TEST_F(DialogTest, RefusedSaveShowsTheServiceErrorAndStaysOpen) {
  refuse["save"] = "access denied";
  open([](FakeDialog& d) {
    // Save runs within the click itself, so the error box is there without runTasks.
    d.click(Field::Save);
    EXPECT_FALSE(d.closed);
    ASSERT_EQ(d.boxes.size(), 1u);
    EXPECT_EQ(d.boxes[0].second, "access denied");
  });
}

TEST_F(DialogTest, ConnectSavesWithoutReconnectThenConnectsAndSwitchesTheTrayLanguage) {
  open([&](FakeDialog& d) {
    d.setText(Field::Psk, "secret");
    d.setChoices(Field::Language, {"English", "Deutsch"}, 1);
    d.click(Field::Connect);
    // Disabled as soon as it is clicked, which keeps a second click from starting another attempt
    // while the first is under way.
    EXPECT_FALSE(d.isEnabled(Field::Connect));
    EXPECT_EQ(ops(), std::vector<std::string>{"state"});  // not on the user-interface thread
    // The order matters: the task sends save and connect, and saving posts the language switch
    // that runPosted then carries out.
    tk.runTasks();
    tk.runPosted();
    EXPECT_EQ(tray.menuItems()[2].text, "Verbinden");
    EXPECT_EQ(d.text(Field::Connect), "Connect");  // the open dialog keeps its texts
    EXPECT_TRUE(d.boxes.empty());
    EXPECT_FALSE(d.closed);
    // The status that follows moves the buttons.
    tray.onStatus(State::Connected, "IP 10.0.0.2");
    EXPECT_FALSE(d.isEnabled(Field::Connect));
    EXPECT_TRUE(d.isEnabled(Field::Disconnect));
    EXPECT_TRUE(d.isVisible(Field::Detail));
    EXPECT_EQ(d.text(Field::Detail), "IP 10.0.0.2");
    // Connected is state 2, and its icon was made third.
    EXPECT_EQ(d.icons[Field::HeaderIcon], 3);
    d.click(Field::Disconnect);
    tray.onStatus(State::Disconnected, "");
    EXPECT_TRUE(d.isEnabled(Field::Connect));
    EXPECT_FALSE(d.isEnabled(Field::Disconnect));
    EXPECT_FALSE(d.isVisible(Field::Detail));
  });
  ASSERT_EQ(ops(), (std::vector<std::string>{"state", "save", "connect", "disconnect"}));
  EXPECT_FALSE(requests[1].Reconnect);
  EXPECT_EQ(requests[1].PSK, "secret");
}

TEST_F(DialogTest, FailedConnectReenablesTheButtonUnlessTheDialogHasClosed) {
  refuse["connect"] = "Already connected";
  open([&](FakeDialog& d) {
    // The stored values and the stored key already make valid input, so nothing has to be typed
    // first.
    d.click(Field::Connect);
    tk.runTasks();
    tk.runPosted();
    EXPECT_TRUE(d.isEnabled(Field::Connect));
    ASSERT_EQ(d.boxes.size(), 1u);
    EXPECT_EQ(d.boxes[0].second, "Already connected");
  });

  open([&](FakeDialog& d) {
    d.click(Field::Connect);
    d.click(Field::Cancel);  // closed before the service answers
  });
  // The task outlives the dialog that started it. Its late error must not reach the closed dialog,
  // so no box may appear.
  tk.runTasks();
  tk.runPosted();
  ASSERT_TRUE(tk.last);
  EXPECT_TRUE(tk.last->boxes.empty());
}

TEST_F(DialogTest, CancelSendsNothingAndDropsTheTypedKey) {
  open([](FakeDialog& d) {
    d.setText(Field::Psk, "typed");
    d.click(Field::Cancel);
    EXPECT_TRUE(d.closed);
    EXPECT_EQ(d.text(Field::Psk), "");
  });
  EXPECT_EQ(ops(), std::vector<std::string>{"state"});
  // Its status listener is gone with it.
  tray.onStatus(State::Connected, "");
  // The tray itself has taken the new status, but the closed dialog's header keeps the old text
  // because its listener was cancelled.
  EXPECT_EQ(tk.last->text(Field::HeaderLabel), "Status: Disconnected");
}

TEST_F(DialogTest, FailureToCreateIsOnlyReported) {
  tk.failDialog = base::Error::New("no window");
  tray.openSettings();
  // openSettings returns nothing, so the log is the one place where this failure can be seen.
  EXPECT_NE(logText->str().find("level=WARN msg=\"Could not open settings\" err=\"no window\""), std::string::npos)
      << logText->str();
  tk.failDialog = {};
  tk.user = [](FakeDialog& d) { d.click(Field::Cancel); };
  tray.openSettings();  // not left registered as open
  // The fake counts the failed attempt too. Had the tray still held a dialog, the second call
  // would have raised it and the count would be 1.
  EXPECT_EQ(tk.dialogsRun, 2);
  EXPECT_TRUE(tk.last);
}

}  // namespace
}  // namespace kestrune::app
