/*
 * Tests the tray's logic on a fake toolkit: the menu, the icon and the tooltip, the double-click,
 * the requests and the status listeners. The fixture's tray sends its requests to a recorder that
 * answers with reply or, when callError is set, with that error. Clicks are played by calling
 * onTrayMouseUp, and the fake's clock decides how far apart they are. What the tray posts waits in
 * tk.posted until runPosted, so a test can tell immediate effects from those left to the
 * user-interface thread.
 */
#include "kestrunetray/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "kestrunetray/i18n.h"
#include "kestrunetray/toolkit_fake.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeToolkit;

// A tray on a fake toolkit whose requests go to a recording fake of the control channel.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    german = false;
    // reply and callError are read at the time of the call, so a test can change them between two
    // requests. The request is recorded first, which means failed ones are counted as well.
    tray.call = [this](const request& r) {
      requests.push_back(r);
      if (callError) return std::pair<response, base::Error>{response{}, callError};
      return std::pair<response, base::Error>{reply, base::Error{}};
    };
    tray.logFolder = [] { return base::Result<std::filesystem::path>("/logs"); };
    // Loading and saving share one member, so a saved language is what the next dialog gets.
    tray.loadLanguage = [this] { return language; };
    tray.saveLanguage = [this](std::string_view l) {
      language = l;
      return base::Error{};
    };
    ASSERT_FALSE(tray.initTray());
  }
  // german outlives the fixture, and a test that saves "de" switches it.
  void TearDown() override { german = false; }

  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.Op);
    return out;
  }

  FakeToolkit tk;
  Tray tray{tk, {}};
  std::vector<request> requests;
  response reply{.OK = true};
  base::Error callError;
  std::string language = "en";
};

TEST_F(TrayTest, StartsDisconnectedWithTheFullMenu) {
  EXPECT_TRUE(tk.trayShown);
  EXPECT_EQ(tk.images.size(), 6u);  // five badges and the logo
  EXPECT_EQ(tk.appIcon, 6);
  EXPECT_EQ(tk.tooltip, "Kestrune: Disconnected");
  auto m = tray.menuItems();
  // Six actions and three separators. The other tests address entries by these positions: 2 is
  // Connect, 3 Disconnect, 6 the log folder and 8 Quit.
  ASSERT_EQ(m.size(), 9u);
  std::vector<std::string> texts;
  for (const auto& i : m) texts.push_back(i.separator ? "-" : i.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Disconnected", "-", "Connect", "Disconnect", "-", "Settings\u2026",
                                             "Open log folder", "-", "Quit"}));
  EXPECT_FALSE(m[0].enabled);
  EXPECT_TRUE(m[5].enabled && m[6].enabled && m[8].enabled);
}

// The last case has to follow the one for state 4: state 9 has no icon, so the expected 5 is the
// one left over from there.
TEST_F(TrayTest, MenuAndIconFollowTheState) {
  struct Case {
    int state;
    std::string label;
    bool connect, disconnect;
    IconId icon;  // badges were made in state order, from 1
  } cases[] = {
      {0, "Disconnected", true, false, 1}, {1, "Connecting", false, true, 2},
      {2, "Connected", false, true, 3},    {3, "Reconnecting", false, true, 4},
      {4, "Error", true, false, 5},        {9, "Disconnected", true, false, 5},  // unknown: the previous icon stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    tray.onStatus(State(c.state), "");
    auto m = tray.menuItems();
    EXPECT_EQ(m[0].text, c.label);
    EXPECT_EQ(m[2].enabled, c.connect);
    EXPECT_EQ(m[3].enabled, c.disconnect);
    EXPECT_EQ(tk.trayIcon, c.icon);
  }
}

// Not a fixture test, so it sets german back itself. In the last check the prefix "Kestrune:
// Error: " takes 17 units; with 109 more that makes 126, and the ellipsis fills the 127th.
TEST(Tooltip, TextsInBothLanguagesAndTheLengthBound) {
  struct Case {
    bool de;
    Status status;
    std::string want;
  } cases[] = {
      {false, {State::Connected, "IP 10.1.2.3"}, "Kestrune: Connected: IP 10.1.2.3"},
      {true, {State::Connected, "IP 10.1.2.3"}, "Kestrune: Verbunden: IP 10.1.2.3"},
      {false, {State::Failed, ""}, "Kestrune: Error"},
      {true, {State::Reconnecting, ""}, "Kestrune: Verbindung wird wiederhergestellt"},
  };
  for (const auto& c : cases) {
    german = c.de;
    EXPECT_EQ(tooltipText(c.status), c.want);
  }
  german = false;

  const std::string ell = "\u2026";
  // Exactly at the bound nothing is cut. One letter more costs two, because the ellipsis needs a
  // unit of its own.
  EXPECT_EQ(clipTooltip(std::string(127, 'a')), std::string(127, 'a'));
  EXPECT_EQ(clipTooltip(std::string(128, 'a')), std::string(126, 'a') + ell);
  EXPECT_EQ(clipTooltip(std::string(130, 'a')), std::string(126, 'a') + ell);
  // Characters are never split, whatever their encoded length.
  std::string umlauts;
  // Each of these characters is two bytes but one unit: a limit counted in bytes would cut after
  // about half of them.
  for (int i = 0; i < 130; ++i) umlauts += "\u00e4";
  std::string want;
  for (int i = 0; i < 126; ++i) want += "\u00e4";
  EXPECT_EQ(clipTooltip(umlauts), want + ell);
  // Outside the basic plane a character takes two units of the notification area's buffer.
  const std::string lock = "\U0001F512";
  // 124 and the first lock make 126, which leaves room for the ellipsis; the second lock would
  // bring the total to 128.
  EXPECT_EQ(clipTooltip(std::string(124, 'a') + lock + lock), std::string(124, 'a') + lock + ell);
  // Here the first lock would end at 127 and leave no unit for the ellipsis, so it is dropped and
  // the result takes 126.
  EXPECT_EQ(clipTooltip(std::string(125, 'a') + lock + lock), std::string(125, 'a') + ell);
  // The same 127 units, but with nothing behind them: the text fits and is returned whole.
  EXPECT_EQ(clipTooltip(std::string(125, 'a') + lock), std::string(125, 'a') + lock);

  // The 130-character status from the tray itself.
  EXPECT_EQ(tooltipText({State::Failed, std::string(130 - 17, 'x')}),
            "Kestrune: Error: " + std::string(109, 'x') + ell);
}

// after is the time since the click before it. The cases at 500 and 501 ms fix both sides of the
// limit. In "slow then quick" the second click comes too late to complete a pair but starts a new
// one, which the third completes.
TEST_F(TrayTest, DoubleClickOpensSettingsOnlyForTwoQuickLeftReleases) {
  struct Click {
    std::chrono::milliseconds after;
    MouseButton button;
  };
  constexpr auto L = MouseButton::Left, R = MouseButton::Right;
  struct Case {
    const char* name;
    std::vector<Click> clicks;
    size_t opens;
  } cases[] = {
      {"single", {{0ms, L}}, 0},
      {"pair within the time", {{0ms, L}, {300ms, L}}, 1},
      {"pair at exactly the time", {{0ms, L}, {500ms, L}}, 1},
      {"pair too slow", {{0ms, L}, {501ms, L}}, 0},
      {"third click starts a new pair", {{0ms, L}, {100ms, L}, {100ms, L}}, 1},
      {"four quick clicks are two pairs", {{0ms, L}, {100ms, L}, {100ms, L}, {100ms, L}}, 2},
      {"right click in between resets", {{0ms, L}, {100ms, R}, {100ms, L}}, 0},
      {"slow then quick", {{0ms, L}, {900ms, L}, {200ms, L}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tray for each case has no release pending from the case before. It needs no initTray:
    // with an empty menu a right click can run no entry and just resets the pair.
    Tray t(tk, {});
    // The posted functions are counted but not run. They refer to the tray of their own pass, so
    // they must be gone before a later runPosted.
    tk.posted.clear();
    for (const auto& k : c.clicks) {
      tk.clock += k.after;
      t.onTrayMouseUp(10, 10, k.button);
    }
    EXPECT_EQ(tk.posted.size(), c.opens);
    tk.clock += 10s;
  }
}

TEST_F(TrayTest, MenuActionsSendRequestsAndShowFailuresAsStatus) {
  size_t pick = 0;
  // Returns whatever pick holds when the menu is opened, even a disabled entry; this puts the
  // tray's own check to the test.
  tk.choose = [&](const std::vector<MenuItem>&) { return std::optional<size_t>(pick); };

  pick = 2;  // Connect
  callError = base::Error::New("Service not reachable \u2013 please install the Kestrune service");
  tray.onTrayMouseUp(0, 0, MouseButton::Right);
  // The failure is posted as a status, so it does not show before this call.
  tk.runPosted();
  EXPECT_EQ(tray.shown(), (Status{State::Failed, callError.message()}));
  EXPECT_EQ(tray.menuItems()[2].enabled, true);  // and it can be tried again

  callError = {};
  pick = 3;  // Disconnect is disabled while not active: nothing is sent
  // The state is Failed here, so Disconnect is refused. After the Connected status the same pick
  // goes through, which is why "disconnect" appears once in ops().
  tray.onTrayMouseUp(0, 0, MouseButton::Right);
  tray.onStatus(State::Connected, "");
  tray.onTrayMouseUp(0, 0, MouseButton::Right);
  EXPECT_EQ(ops(), (std::vector<std::string>{"connect", "disconnect"}));

  pick = 6;  // Open log folder
  tray.onTrayMouseUp(0, 0, MouseButton::Right);
  EXPECT_EQ(tk.opened, (std::vector<std::filesystem::path>{"/logs"}));
  tk.shellError = base::Error::New("no shell");
  tray.onTrayMouseUp(0, 0, MouseButton::Right);  // only logged
  // A log folder that cannot be opened says nothing about the connection, so the shown status must
  // not change.
  EXPECT_EQ(tray.shown().state, State::Connected);

  pick = 8;  // Quit
  tray.onTrayMouseUp(0, 0, MouseButton::Right);
  EXPECT_EQ(tk.closeRequests, 1);
  // One for each right click above, including the one whose choice was refused.
  EXPECT_EQ(tk.menusShown, 6);
}

TEST_F(TrayTest, ListenersSeeEveryStatusUntilCancelledAndMaySubscribeFromACallback) {
  std::vector<Status> seen;
  std::function<void()> inner;
  // Subscribes from inside a callback, which would lock up if onStatus still held the listener
  // mutex while calling. The check on inner limits this to the first status.
  auto cancel = tray.subscribe([&](State s, const std::string& d) {
    seen.push_back({s, d});
    if (!inner) inner = tray.subscribe([](State, const std::string&) {});
  });
  tray.onStatus(State::Connecting, "Attempt 1");
  tray.onStatusAsync(State::Connected, "IP 10.0.0.2");
  EXPECT_EQ(seen.size(), 1u);  // not before the user-interface thread runs it
  tk.runPosted();
  cancel();
  // Sent after the cancellation; seen must still hold just the two earlier statuses.
  tray.onStatus(State::Disconnected, "");
  EXPECT_EQ(seen, (std::vector<Status>{{State::Connecting, "Attempt 1"}, {State::Connected, "IP 10.0.0.2"}}));
  inner();

  tray.setClosing();
  tray.onStatusAsync(State::Failed, "late");
  // The status is dropped before it is posted, so nothing is left that could run after the message
  // loop.
  EXPECT_TRUE(tk.posted.empty());
}

TEST_F(TrayTest, SavingSwitchesTheLanguageOfMenuAndTooltipButNotTheDetail) {
  tray.onStatus(State::Connected, "IP 10.0.0.2");
  settingsInput in{.settings = {.Server = "vpn.example.org", .LocalID = "pc-1"}, .language = "de", .psk = " k "};
  // Called directly, not through the dialog, so the key " k " shows that the tray passes it on
  // unchanged.
  ASSERT_FALSE(tray.saveSettings(in, true));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Op, "save");
  EXPECT_EQ(requests[0].Settings, in.settings);
  EXPECT_EQ(requests[0].PSK, " k ");
  EXPECT_TRUE(requests[0].Reconnect);
  // The preference is stored at once, while the visible texts wait for the posted switch.
  EXPECT_EQ(language, "de");
  EXPECT_EQ(tray.menuItems()[2].text, "Connect");  // on the user-interface thread, not before
  tk.runPosted();
  auto m = tray.menuItems();
  EXPECT_EQ(m[0].text, "Verbunden");
  EXPECT_EQ(m[2].text, "Verbinden");
  EXPECT_EQ(m[8].text, "Beenden");
  EXPECT_EQ(tk.tooltip, "Kestrune: Verbunden: IP 10.0.0.2");

  // A refused save changes nothing.
  callError = base::Error::New("refused");
  in.language = "en";
  // The refusal returns before the preference is written and before anything is posted, so both
  // menu and preference stay German.
  EXPECT_EQ(tray.saveSettings(in, false).message(), "refused");
  tk.runPosted();
  EXPECT_EQ(tray.menuItems()[2].text, "Verbinden");
  EXPECT_EQ(language, "de");
}

TEST_F(TrayTest, SettingsShowTheServiceStateAndASecondOpenRaisesTheFirst) {
  reply.Status = statusDTO{State::Connected, "IP 10.0.0.2"};
  reply.Settings = Settings{.Server = "vpn.example.org", .LocalID = "pc-1", .ConnectOnStart = true};
  reply.HasPSK = true;
  // Starts at a value the dialog cannot report, so the test also fails if the user function does
  // not run.
  int raisedBefore = -1;
  tk.user = [&](testing::FakeDialog& d) {
    EXPECT_EQ(d.text(Field::Server), "vpn.example.org");
    EXPECT_EQ(d.text(Field::HeaderLabel), "Status: Connected");
    // The outer openSettings is still running its modal dialog here. Without the check for an open
    // dialog this call would start a second one inside it.
    tray.openSettings();  // from the menu while open
    tk.clock += 1s;
    tray.onTrayMouseUp(0, 0, MouseButton::Left);
    tray.onTrayMouseUp(0, 0, MouseButton::Left);
    tk.runPosted();  // the double-click
    raisedBefore = d.raised;
  };
  tray.openSettings();
  // One raise from the direct call and one from the double-click.
  EXPECT_EQ(raisedBefore, 2);
  EXPECT_EQ(tk.dialogsRun, 1);
  // Raising returns before the service is asked, so there is only the request of the first
  // opening.
  EXPECT_EQ(ops(), std::vector<std::string>{"state"});

  // Closed, it opens anew.
  tk.user = nullptr;
  // Works because the tray is told when the dialog closes and drops its pointer. The user function
  // is removed first, as it would open and click again.
  tray.openSettings();
  EXPECT_EQ(tk.dialogsRun, 2);
}

// Both ways of failing must end in the same usable dialog: an error from the call, and a
// successful reply that carries neither status nor settings.
TEST_F(TrayTest, SettingsOpenWithDefaultsWhenTheServiceIsMissing) {
  struct Case {
    bool fails;
    std::string want;
  } cases[] = {
      {true, "down"},
      {false, "Service not reachable \u2013 please install the Kestrune service"},  // a reply without status
  };
  for (const auto& c : cases) {
    callError = c.fails ? base::Error::New("down") : base::Error{};
    tray.openSettings();
    ASSERT_TRUE(tk.last);
    EXPECT_EQ(tray.shown(), (Status{State::Failed, c.want}));
    EXPECT_EQ(tk.last->text(Field::Server), "");
    // These are the defaults of Settings, as nothing came from the service.
    EXPECT_TRUE(tk.last->checked(Field::Autostart));
    EXPECT_FALSE(tk.last->checked(Field::ConnectOnStart));
    // No key is known to be stored, so the cue asks for one instead of offering to keep it.
    EXPECT_EQ(tk.last->cues[Field::Psk], "Pre-shared key");
    EXPECT_EQ(tk.last->text(Field::Detail), c.want);
  }
}

}  // namespace
}  // namespace kestrune::app
