// Who may change the settings, decided by the controller for a client whose identity the
// platform reported. The platforms' own identification is tested beside their pipes.
#include "kestrunetray/controller.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "kestrunetray/config.h"
#include "kestrunetray/logs.h"
#include "kestrunetray/testutil.h"

namespace kestrune::app {
namespace {

using namespace std::chrono_literals;
using testing::ScopedFolders;
using testing::TempDir;

// The table crosses who asks with what the owner record says. The user "uid 100" against the owner
// "uid 1000" proves the whole text is compared, since a prefix match would let that user in.
TEST(SaveRight, AdministratorsTheOwnerAndTheFirstToSave) {
  struct Case {
    const char* name;
    PeerIdentity who;
    // Three states matter here: no value means the record could not be read, empty text means
    // nobody owns the settings yet, and other text names the owner. The first two must stay apart,
    // because an ordinary identified user may save in the second but not in the first.
    std::optional<std::string_view> owner;
    bool want;
  };
  const PeerIdentity alice{.user = "uid 1000"}, bob{.user = "uid 1001"}, nobody{};
  const PeerIdentity admin{.user = "uid 1002", .admin = true};
  const std::vector<Case> kCases = {
      {"no owner yet: the first to save", alice, "", true},
      {"the owner", alice, "uid 1000", true},
      {"another user", bob, "uid 1000", false},
      {"a user whose text starts like the owner's", PeerIdentity{.user = "uid 100"}, "uid 1000", false},
      {"an administrator, owned by another", admin, "uid 1000", true},
      {"an administrator, no owner yet", admin, "", true},
      {"unidentified, no owner yet", nobody, "", false},
      {"unidentified, owned", nobody, "uid 1000", false},
      {"owner record unreadable", alice, std::nullopt, false},
      {"owner record unreadable, an administrator", admin, std::nullopt, true},
  };
  for (const auto& c : kCases) EXPECT_EQ(maySave(c.who, c.owner), c.want) << c.name;
}

// A connection that delivers one request and records the reply, from a client the
// platform identified as `who`.
class IdentifiedConn final : public Conn {
 public:
  IdentifiedConn(std::string request, PeerIdentity who) : in_(std::move(request)), who_(std::move(who)) {}
  // Hands out what fits and drops it from the front, so a 10-byte request read through a 4-byte
  // buffer arrives as 4, 4 and 2 bytes. Once drained it returns 0 without an error and never
  // blocks, which is why the deadlines below can be ignored.
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), in_.size());
    std::copy_n(in_.begin(), n, buf.begin());
    in_.erase(0, n);
    return n;
  }
  // Appends, so a reply written in several pieces is still compared as one text.
  base::Error Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  void SetReadDeadline(std::optional<base::Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<base::Clock::time_point>) override {}
  void Close() override {}
  PeerIdentity Identify() override { return who_; }

  std::string out;

 private:
  std::string in_;
  PeerIdentity who_;
};

// The two sets differ in their first three fields, so a refused save that leaked through would
// show up in the stored file.
const Settings kFirstSettings{"vpn.example.org", "pc-1", false, true};
const Settings kOtherSettings{"evil.example.net", "pc-9", true, true};
// Replies are compared byte for byte, including the closing newline.
const std::string kReplyRefused =
    "{\"ok\":false,\"error\":\"Settings belong to another user; ask an administrator.\"}\n";
const std::string kReplyOK = "{\"ok\":true}\n";

// Member order matters: the folders need the temporary directory, the logger needs its text
// buffer, and the controller needs the manager. Destruction runs in reverse, so the controller and
// manager are gone before the directory is.
struct OwnedSettings : ::testing::Test {
  TempDir tmp;
  ScopedFolders folders{tmp.path()};
  std::shared_ptr<base::StringWriter> logText = std::make_shared<base::StringWriter>();
  base::log::Logger logger{std::make_shared<base::log::KeyValueHandler>(logText, base::log::Level::Debug)};
  Manager mgr{logger};
  controller ctl{logger, mgr};

  // Each request gets a fresh connection and is handled on the test's own thread, so the reply is
  // read only after handle has returned.
  std::string ask(const PeerIdentity& who, const request& r) {
    auto c = std::make_shared<IdentifiedConn>(encodeRequest(r), who);
    ctl.handle(c);
    return c->out;
  }
  // An empty key keeps the one already stored; with none stored, the save fails with "Pre-shared
  // key is missing". The scenarios below use both cases.
  std::string save(const PeerIdentity& who, const Settings& s, const std::string& psk = "") {
    return ask(who, {.Op = "save", .Settings = s, .PSK = psk});
  }
  // A read failure becomes its message in angle brackets instead of failing the test. A missing
  // file can then be compared like any other value, so "still missing" counts as unchanged after a
  // refused first save.
  std::string file(std::string_view name) {
    auto text = base::ReadFile(*knownDir("ProgramData", "Kestrune") / base::PathFromUTF8(name));
    return text ? *text : "<" + text.error().message() + ">";
  }
};

// Steps within a scenario build on each other through the files on disk, so their order is part of
// the test. An administrator becomes the owner only when nobody is recorded yet; saving over
// another user's settings leaves that owner in place.
TEST_F(OwnedSettings, WhoSavesAndWhoOwnsAfterwards) {
  const PeerIdentity alice{.user = "uid 1000"}, bob{.user = "uid 1001"}, unknown{};
  const PeerIdentity admin{.user = "uid 1002", .admin = true};
  struct Step {
    const char* what;
    PeerIdentity who;
    Settings settings;
    std::string psk;
    std::string reply;
    std::string owner;  // recorded afterwards
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Scenario> kScenarios = {
      {"a user sets up",
       {{"alice saves first", alice, kFirstSettings, "key-1", kReplyOK, "uid 1000"},
        {"bob is refused", bob, kOtherSettings, "key-2", kReplyRefused, "uid 1000"},
        {"the administrator may, and takes nothing over", admin, kOtherSettings, "", kReplyOK, "uid 1000"},
        {"alice changes them again", alice, kFirstSettings, "", kReplyOK, "uid 1000"}}},
      {"an administrator sets up",
       {{"the administrator saves first", admin, kFirstSettings, "key-1", kReplyOK, "uid 1002"},
        {"alice is refused", alice, kOtherSettings, "key-2", kReplyRefused, "uid 1002"}}},
      {"a failed save claims nothing",
       {{"an unidentified client is refused", unknown, kFirstSettings, "key-1", kReplyRefused, ""},
        {"alice forgets the key", alice, kFirstSettings, "", "{\"ok\":false,\"error\":\"Pre-shared key is missing\"}\n",
         ""},
        {"bob saves", bob, kFirstSettings, "key-1", kReplyOK, "uid 1001"}}},
  };
  for (const auto& sc : kScenarios) {
    // Every scenario starts in an empty folder while the controller stays the same, so ownership
    // has to come from the record on disk and not from memory. The redirection is declared after
    // the folder and therefore ends before it.
    TempDir dir;
    ScopedFolders here(dir.path());
    for (const auto& st : sc.steps) {
      SCOPED_TRACE(std::string(sc.name) + ": " + st.what);
      // Taken before the save, because a refusal must leave both the settings and the key exactly
      // as they were.
      const std::string configBefore = file("config.json"), keyBefore = file("psk.bin");
      EXPECT_EQ(save(st.who, st.settings, st.psk), st.reply);
      // While nobody has claimed the settings this yields empty text, not a failed read.
      EXPECT_EQ(*loadOwner(), st.owner);
      // The missing-key reply matches neither branch; for that step only the reply and the absent
      // owner are checked.
      if (st.reply == kReplyRefused) {
        EXPECT_EQ(file("config.json"), configBefore);
        EXPECT_EQ(file("psk.bin"), keyBefore);
      } else if (st.reply == kReplyOK) {
        EXPECT_EQ(loadSettings().first, st.settings);
      }
    }
  }
}

// The first save makes "uid 1000" the owner. The second comes from someone else and also asks for
// a reconnect, so the refusal has to come before any restart is scheduled.
TEST_F(OwnedSettings, RefusedSaveRestartsNothing) {
  ASSERT_EQ(save(PeerIdentity{.user = "uid 1000"}, kFirstSettings, "key-1"), kReplyOK);
  EXPECT_EQ(ask(PeerIdentity{.user = "uid 1001"}, {.Op = "save", .Settings = kOtherSettings, .Reconnect = true}),
            kReplyRefused);
  EXPECT_EQ(ctl.restartTasks(), 0u);
  EXPECT_NE(logText->str().find("level=WARN msg=\"Refused a settings change by a user who does not own them\" "
                                "user=\"uid 1001\""),
            std::string::npos)
      << logText->str();
}

TEST_F(OwnedSettings, UnreadableOwnerRecordLeavesSavingToAdministrators) {
  // Something that cannot be read as the record: nobody may claim the settings then.
  std::filesystem::create_directories(*knownDir("ProgramData", "Kestrune") / "owner.txt");
  EXPECT_EQ(save(PeerIdentity{.user = "uid 1000"}, kFirstSettings, "key-1"), kReplyRefused);
  EXPECT_EQ(save(PeerIdentity{.user = "uid 1002", .admin = true}, kFirstSettings, "key-1"), kReplyOK);
  // The administrator's save went through, yet it must not have replaced the unreadable record
  // with a new owner.
  EXPECT_TRUE(std::filesystem::is_directory(*knownDir("ProgramData", "Kestrune") / "owner.txt"));
  EXPECT_NE(logText->str().find("level=WARN msg=\"Could not read the owner of the settings\""), std::string::npos)
      << logText->str();
}

TEST_F(OwnedSettings, EveryoneReadsAndSwitchesTheTunnel) {
  // Stands in for a real tunnel: the session stays up until its context ends, or for an hour at
  // most, so only the disconnect request can end it within the test.
  mgr.runSession = [](const base::Context& ctx, const Settings&, const std::string&) {
    ctx.WaitFor(1h);
    return std::pair<bool, base::Error>{true, {}};
  };
  ASSERT_EQ(save(PeerIdentity{.user = "uid 1000"}, kFirstSettings, "key-1"), kReplyOK);
  // Neither client could save here: one is another user, the other is unidentified.
  for (const PeerIdentity& who : {PeerIdentity{.user = "uid 1001"}, PeerIdentity{}}) {
    SCOPED_TRACE(who.user);
    // The reply tells that a key exists through a flag and does not carry the key. It also expects
    // the disconnected state, so each round must leave the tunnel down for the next.
    EXPECT_EQ(ask(who, {.Op = "state"}), encodeResponse(response{.OK = true,
                                                                 .Status = statusDTO{State::Disconnected, ""},
                                                                 .Settings = kFirstSettings,
                                                                 .HasPSK = true}));
    EXPECT_EQ(ask(who, {.Op = "connect"}), kReplyOK);
    EXPECT_TRUE(mgr.Active());
    EXPECT_EQ(ask(who, {.Op = "disconnect"}), kReplyOK);
    // The disconnect reply alone is not taken as proof that the session has ended, so the test
    // allows it up to five seconds.
    mgr.WaitIdle(5s);
    EXPECT_FALSE(mgr.Active());
  }
}

}  // namespace
}  // namespace kestrune::app
