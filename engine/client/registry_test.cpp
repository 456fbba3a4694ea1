/*
 * Exercises the registry through its public functions. One test registers fakes and follows them
 * through lookup, parsing and dialing; the other makes each registration mistake and expects the
 * process to die with the exact message. Registrations cannot be undone, so they last for the rest
 * of the process.
 */
#include "engine/client/registry.h"

#include <gtest/gtest.h>

namespace kestrune::client {
namespace {

// Fails with a fixed text, by which the test recognises that the registered parser's dialer was
// reached.
class fakeDialer final : public Dialer {
 public:
  base::Result<Dialed> Dial(const base::Context&) override { return base::Fail(base::Error::New("fake")); }
};

ParseFunc fakeParse() {
  return [](const Options&) -> base::Result<std::shared_ptr<Dialer>> { return std::make_shared<fakeDialer>(); };
}
// Reports an error if called; the tests only register it and look it up.
ServerParseFunc fakeServerParse() {
  return [](const Options&) -> base::Result<std::shared_ptr<Server>> { return base::Fail(base::Error::New("no")); };
}

// The registry is process-wide, so every test uses names of its own.
TEST(Registry, RegisterAndLookUp) {
  // Registered in reverse order, so the sorting check below cannot pass through insertion order.
  Register("reg-b", fakeParse());
  Register("reg-a", fakeParse());
  RegisterClientOpts("reg-a", {{.Key = "x", .Kind = OptKind::Int}, {.Key = "y"}});
  RegisterServer("reg-a", fakeServerParse());
  RegisterServerOpts("reg-a", {{.Key = "listen"}});

  auto p = Lookup("reg-a");
  ASSERT_TRUE(p.has_value());
  auto d = (*p)({});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->Dial(base::Context{}).error().message(), "fake");

  auto opts = ClientOpts("reg-a");
  ASSERT_TRUE(opts.has_value());
  ASSERT_EQ(opts->size(), 2u);
  // Options must come back in the order they were registered.
  EXPECT_EQ((*opts)[0].Key, "x");
  EXPECT_EQ((*opts)[1].Key, "y");
  EXPECT_TRUE(LookupServer("reg-a").has_value());
  EXPECT_EQ(ServerOpts("reg-a")->at(0).Key, "listen");

  EXPECT_FALSE(Lookup("reg-none").has_value());
  // reg-b has a client parser and nothing else, so these lookups show that one table does not
  // answer for another.
  EXPECT_FALSE(ClientOpts("reg-b").has_value());
  EXPECT_FALSE(LookupServer("reg-b").has_value());
  EXPECT_FALSE(ServerOpts("reg-none").has_value());

  auto names = Protocols();
  auto a = std::find(names.begin(), names.end(), "reg-a");
  auto b = std::find(names.begin(), names.end(), "reg-b");
  // Both iterators must be real positions before they are compared. The test searches the list
  // instead of comparing it whole, since other tests may have added names.
  ASSERT_NE(a, names.end());
  ASSERT_NE(b, names.end());
  EXPECT_LT(a, b);
  auto servers = ServerProtocols();
  EXPECT_NE(std::find(servers.begin(), servers.end(), "reg-a"), servers.end());
  EXPECT_EQ(std::find(servers.begin(), servers.end(), "reg-b"), servers.end());
}

#if defined(__linux__)
TEST(RegistryDeathTest, ProgrammingErrorsStopTheProcess) {
  // The threadsafe style starts the test binary anew for each death check and runs this test again
  // up to that statement. The registrations below are then repeated in a fresh process, where they
  // are not duplicates.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Register("reg-dup", fakeParse());
  RegisterClientOpts("reg-dup", {});
  RegisterServer("reg-dup", fakeServerParse());
  RegisterServerOpts("reg-dup", {});
  struct Case {
    // Held as a function so that the fatal call runs inside EXPECT_DEATH and not while the table
    // is built.
    std::function<void()> call;
    const char* text;
  };
  const Case kCases[] = {
      {[] { Register("", fakeParse()); }, "client: Register with an empty protocol name"},
      {[] { Register("reg-x", nullptr); }, "client: Register with a nil ParseFunc for reg-x"},
      {[] { Register("reg-dup", fakeParse()); }, "client: protocol registered twice: reg-dup"},
      {[] { RegisterClientOpts("", {}); }, "client: RegisterClientOpts with an empty protocol name"},
      {[] { RegisterClientOpts("reg-dup", {}); }, "client: client opts registered twice: reg-dup"},
      {[] { RegisterServer("", fakeServerParse()); }, "client: RegisterServer with an empty protocol name"},
      {[] { RegisterServer("reg-x", nullptr); }, "client: RegisterServer with a nil ServerParseFunc for reg-x"},
      {[] { RegisterServer("reg-dup", fakeServerParse()); }, "client: server protocol registered twice: reg-dup"},
      {[] { RegisterServerOpts("", {}); }, "client: RegisterServerOpts with an empty protocol name"},
      {[] { RegisterServerOpts("reg-dup", {}); }, "client: server opts registered twice: reg-dup"},
  };
  // The anchors require the message and its newline to be all that is matched from stderr, so
  // extra output fails the case.
  for (const auto& c : kCases) EXPECT_DEATH(c.call(), std::string("^") + c.text + "\n$") << c.text;
}
#endif

}  // namespace
}  // namespace kestrune::client
