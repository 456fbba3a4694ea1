/*
 * Checks the start-up decision as a table, then whole tray runs on a fake toolkit whose `loop`
 * hook takes the place of the message loop and holds the checks made while the tray is up. The
 * control channel and the subscription are lambdas that record what they see. The subscription
 * runs on the app's second thread, so a promise tells the loop when a status has been posted, and
 * runPosted then handles it on the loop's thread.
 */
#include "kestrunetray/tray_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kestrunetray/i18n.h"
#include "kestrunetray/toolkit_fake.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeToolkit;

// The rows with missing or bad settings have HasPSK set, so only the settings can explain their
// result; the "no key" row turns this round. An identifier of two blanks has to count as none.
TEST(NeedsSettings, OnlyACompleteAnswerWithAKeyKeepsTheDialogClosed) {
  const Settings good{.Server = "vpn.example.org", .LocalID = "pc-1"};
  struct Case {
    const char* name;
    response resp;
    base::Error err;
    bool want;
  } cases[] = {
      {"service not reachable", {}, base::Error::New("Service not reachable"), true},
      {"no settings", {.OK = true, .HasPSK = true}, {}, true},
      {"no server", {.OK = true, .Settings = Settings{.LocalID = "pc-1"}, .HasPSK = true}, {}, true},
      {"blank identifier", {.OK = true, .Settings = Settings{.Server = "gw", .LocalID = "  "}, .HasPSK = true}, {}, true},
      {"no key", {.OK = true, .Settings = good, .HasPSK = false}, {}, true},
      {"complete", {.OK = true, .Settings = good, .HasPSK = true}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(needsSettings(c.resp, c.err), c.want);
  }
}

// The tray role on a fake toolkit, with a recording control channel and a subscription
// that delivers one status, waits for its token and then tries one more.
class TrayAppTest : public ::testing::Test {
 protected:
  // The language flag outlives a single test, so it is cleared on both sides: the texts compared
  // here are English, and nothing set during a test reaches the next one.
  void SetUp() override { german = false; }
  void TearDown() override { german = false; }

  base::Error runApp() {
    trayRun run;
    run.toolkit = &tk;
    run.log = base::log::Logger(std::make_shared<base::log::KeyValueHandler>(logText, base::log::Level::Debug));
    run.call = [this](const request& r) {
      ops.push_back(r.Op);
      if (!serviceUp) return std::pair<response, base::Error>{{}, base::Error::New("Service not reachable")};
      return std::pair<response, base::Error>{reply, base::Error{}};
    };
    run.subscribe = [this](const base::Context& token, const OnStatus& onStatus) {
      onStatus(State::Connected, "");
      // Set after onStatus has returned, so whoever waits for it finds the status already posted.
      // A promise can be fulfilled once, so a test may call runApp only once.
      delivered.set_value();
      // True when the token was cancelled, false if the five minutes ran out. The test reads it
      // after runTrayApp has joined this thread, so it needs no lock.
      tokenTripped = token.WaitFor(5min);
      // The token is cancelled after setClosing, so this status meets a tray that is already
      // closing and must not be posted.
      onStatus(State::Failed, "too late");
    };
    run.adjust = [](Tray& t) {
      t.loadLanguage = [] { return std::string("en"); };
      t.saveLanguage = [](std::string_view) { return base::Error{}; };
    };
    return runTrayApp(run);
  }

  FakeToolkit tk;
  std::shared_ptr<base::StringWriter> logText = std::make_shared<base::StringWriter>();
  bool serviceUp = true;
  response reply{.OK = true,
                 .Status = statusDTO{},
                 .Settings = Settings{.Server = "vpn.example.org", .LocalID = "pc-1"},
                 .HasPSK = true};
  std::vector<std::string> ops;
  std::promise<void> delivered;
  bool tokenTripped = false;
};

TEST_F(TrayAppTest, ShowsTheStreamUntilTheLoopEndsThenDropsLateStatuses) {
  tk.loop = [this] {
    EXPECT_EQ(tk.dialogsRun, 0);  // complete settings: no dialog at start
    ASSERT_EQ(delivered.get_future().wait_for(5min), std::future_status::ready);
    // The subscriber's thread has only queued its work; the icon and tooltip change when the queue
    // is run here.
    tk.runPosted();
    EXPECT_EQ(tk.trayIcon, 3);  // the Connected badge (made third)
    EXPECT_EQ(tk.tooltip, "Kestrune: Connected");
    // The toolkit's mouse reports reach the tray: a right release opens the menu.
    ASSERT_TRUE(tk.trayMouse);
    tk.trayMouse(5, 5, MouseButton::Right);
    EXPECT_EQ(tk.menusShown, 1);
  };
  ASSERT_FALSE(runApp());
  EXPECT_EQ(tk.loopsRun, 1);
  EXPECT_TRUE(tk.trayShown);
  // One request in the whole run: neither the stream nor opening the menu asks the service for
  // anything.
  EXPECT_EQ(ops, (std::vector<std::string>{"state"}));
  EXPECT_TRUE(tokenTripped);
  EXPECT_TRUE(tk.posted.empty());  // the status after closing was dropped
  EXPECT_NE(logText->str().find("msg=\"Kestrune tray app stopped\""), std::string::npos) << logText->str();
}

TEST_F(TrayAppTest, OpensTheDialogAtStartWhenTheServiceIsMissingOrTheSetupIncomplete) {
  struct Case {
    const char* name;
    bool up;
    bool hasKey;
  } cases[] = {{"service missing", false, false}, {"no key stored", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeToolkit fresh;
    trayRun run;
    run.toolkit = &fresh;
    std::vector<std::string> seen;
    run.call = [&](const request& r) {
      seen.push_back(r.Op);
      if (!c.up) return std::pair<response, base::Error>{{}, base::Error::New("Service not reachable")};
      // A copy of the complete reply with only the key flag changed, so the second case opens the
      // dialog for the missing key alone.
      response r2 = reply;
      r2.HasPSK = c.hasKey;
      return std::pair<response, base::Error>{r2, base::Error{}};
    };
    // Delivers no status, so the tooltip checked below cannot come from the stream. It still waits
    // for the token, as the app's join expects.
    run.subscribe = [](const base::Context& token, const OnStatus&) { (void)token.WaitFor(5min); };
    run.adjust = [](Tray& t) { t.loadLanguage = [] { return std::string("en"); }; };
    std::string cue;
    // Takes the cue from the dialog for the check after the run; both cases expect the plain name
    // of the field, as neither reply reports a stored key.
    fresh.user = [&](testing::FakeDialog& d) { cue = d.cues[Field::Psk]; };
    fresh.loop = [&] { EXPECT_EQ(fresh.dialogsRun, 1); };  // before the loop
    ASSERT_FALSE(runTrayApp(run));
    EXPECT_EQ(cue, "Pre-shared key");
    // The start-up check, then the dialog's own request.
    EXPECT_EQ(seen, (std::vector<std::string>{"state", "state"}));
    if (!c.up) {
      EXPECT_EQ(fresh.tooltip, "Kestrune: Error: Service not reachable");
    }
  }
}

}  // namespace
}  // namespace kestrune::app
