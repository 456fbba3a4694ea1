#include "cmd/lumarit/args.h"

#include <gtest/gtest.h>

#include <map>

#include "engine/ikev2/config.h"

namespace kestrune::lumarit {
namespace {

// Files, environment and terminal of a test, with a record of what was prompted for.
struct FakeWorld {
  std::map<std::string, std::string> files, env;
  bool terminal = false;
  std::string typed;
  std::vector<std::string> prompts;

  SecretSources sources() {
    return SecretSources{
        .getenv = [this](std::string_view n) -> std::optional<std::string> {
          auto it = env.find(std::string(n));
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        .readFile = [this](const std::string& p) -> base::Result<std::string> {
          auto it = files.find(p);
          if (it == files.end()) return base::Fail(base::Error::New("open " + p + ": no such file"));
          return it->second;
        },
        .isTerminal = [this] { return terminal; },
        .prompt = [this](const std::string& p) -> base::Result<std::string> {
          prompts.push_back(p);
          return typed;
        },
    };
  }
};

class LumaritArgs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ikev2::registerIKEv2(); }

  base::Result<Command> parse(std::vector<std::string> args) { return parseArgs(args, world.sources()); }
  std::string errorOf(std::vector<std::string> args) {
    auto c = parse(std::move(args));
    return c ? "<ok>" : c.error().message();
  }

  FakeWorld world;
};

TEST_F(LumaritArgs, Commands) {
  for (auto args : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}}) {
    auto c = parse(args);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->kind, Command::Kind::Help);
  }
  auto list = parse({"options", "ikev2"});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->kind, Command::Kind::ListOptions);
  EXPECT_EQ(list->variant, "ikev2");

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case kCases[] = {
      {{"dial"}, R"(lumarit: unknown command "dial"; run "lumarit help")"},
      {{"connect"}, "lumarit: connect needs a variant (known: ikev2, pq-ikev2)"},
      {{"connect", "-gateway", "x"}, "lumarit: connect needs a variant (known: ikev2, pq-ikev2)"},
      {{"options", "wg"}, R"(lumarit: unknown variant "wg" (known: ikev2, pq-ikev2))"},
      {{"options", "ikev2", "-x"}, R"(lumarit: unexpected argument "-x")"},
  };
  for (const auto& c : kCases) EXPECT_EQ(errorOf(c.args), c.want);
}

TEST_F(LumaritArgs, ConnectOptions) {
  world.env["LUMARIT_PSK"] = "envkey";
  auto c = parse({"connect", "ikev2", "-server", "vpn.example.net", "--id=me", "-port", "4500", "-tcp", "-iptfs",
                  "false", "-post-quantum=true", "-key", "/etc/k.pem", "--tun", "-odd-name"});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->kind, Command::Kind::Connect);
  const Options want = {{"gateway", "vpn.example.net"}, {"local-id", "me"}, {"port", "4500"}, {"tcp", "true"},
                        {"iptfs", "false"}, {"post-quantum", "true"}, {"key", "/etc/k.pem"}, {"tun", "-odd-name"},
                        {"psk", "envkey"}};
  EXPECT_EQ(c->opts, want);
}

TEST_F(LumaritArgs, ConnectErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case kCases[] = {
      {{"-gateway"}, "lumarit: -gateway needs a value"},
      {{"-bogus", "1"}, "lumarit: unknown option -bogus"},
      {{"gateway"}, R"(lumarit: unexpected argument "gateway")"},
      {{"-gateway", "a", "-server", "b"}, "lumarit: -server given twice"},
      {{"-tcp=True"}, R"(lumarit: -tcp takes true or false, not "True")"},
      {{"-tcp", "-tcp"}, "lumarit: -tcp given twice"},
      {{"-psk-file", "a", "-psk-file", "b"}, "lumarit: -psk-file given twice"},
      // A file-kind secret is a path and has no -file form.
      {{"-key-file", "k"}, "lumarit: unknown option -key-file"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"connect", "ikev2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(errorOf(args), c.want);
  }
}

TEST_F(LumaritArgs, SecretsOnTheCommandLineAreRefused) {
  const std::string psk =
      "lumarit: -psk on the command line is readable by every local user; use -psk-file, LUMARIT_PSK or the prompt";
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case kCases[] = {
      {{"-psk", "xyz"}, psk},
      {{"-psk=xyz"}, psk},
      {{"--psk", "xyz"}, psk},
      {{"-psk"}, psk},
      {{"-gateway", "g", "-psk", "xyz", "-bogus"}, psk},
      {{"-password", "pw"},
       "lumarit: -password on the command line is readable by every local user; use -password-file, "
       "LUMARIT_PASSWORD or the prompt"},
      {{"-pass=pw"},
       "lumarit: -pass on the command line is readable by every local user; use -password-file, LUMARIT_PASSWORD "
       "or the prompt"},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"connect", "ikev2"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string got = errorOf(args);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("xyz"), std::string::npos);
  }
}

TEST_F(LumaritArgs, SecretSources) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> files, env;
    bool terminal;
    std::string typed;
    std::map<std::string, std::string> wantSecrets;  // psk and password as resolved
    std::vector<std::string> wantPrompts;
    std::string wantErr;
  };
  const Case kCases[] = {
      {"file, newline stripped", {"-psk-file", "/k"}, {{"/k", "abc\n"}}, {}, true, "", {{"psk", "abc"}}, {}, ""},
      {"file, CRLF stripped", {"-psk-file=/k"}, {{"/k", "abc\r\n"}}, {}, false, "", {{"psk", "abc"}}, {}, ""},
      {"file, only one newline", {"-psk-file", "/k"}, {{"/k", "ab c\n\n"}}, {}, false, "", {{"psk", "ab c\n"}}, {}, ""},
      {"file, no newline", {"-psk-file", "/k"}, {{"/k", " k "}}, {}, false, "", {{"psk", " k "}}, {}, ""},
      {"file wins over env", {"-psk-file", "/k"}, {{"/k", "file"}}, {{"LUMARIT_PSK", "env"}}, true, "",
       {{"psk", "file"}}, {}, ""},
      {"missing file", {"-psk-file", "/none"}, {}, {}, false, "", {}, {}, "lumarit: -psk-file: open /none: no such file"},
      {"empty file", {"-psk-file", "/e"}, {{"/e", "\n"}}, {}, false, "", {}, {}, "lumarit: -psk-file: /e is empty"},
      {"env", {}, {}, {{"LUMARIT_PSK", "env"}}, true, "", {{"psk", "env"}}, {}, ""},
      {"empty env prompts", {}, {}, {{"LUMARIT_PSK", ""}}, true, "typed", {{"psk", "typed"}}, {"psk: "}, ""},
      {"prompt", {}, {}, {}, true, "typed", {{"psk", "typed"}}, {"psk: "}, ""},
      {"prompt left empty", {}, {}, {}, true, "", {}, {"psk: "}, ""},
      {"no terminal, no prompt", {}, {}, {}, false, "typed", {}, {}, ""},
      {"cert needs no psk", {"-cert", "c.pem"}, {}, {}, true, "typed", {}, {}, ""},
      {"eap password prompt", {"-user", "u"}, {}, {}, true, "typed", {{"psk", "typed"}, {"password", "typed"}},
       {"psk: ", "password: "}, ""},
      {"password file", {"-user", "u", "-password-file", "/p"}, {{"/p", "pw\n"}}, {{"LUMARIT_PSK", "k"}}, true, "",
       {{"psk", "k"}, {"password", "pw"}}, {}, ""},
      {"password env", {}, {}, {{"LUMARIT_PASSWORD", "pw"}}, false, "", {{"password", "pw"}}, {}, ""},
  };
  for (const auto& c : kCases) {
    world = FakeWorld{.files = c.files, .env = c.env, .terminal = c.terminal, .typed = c.typed};
    std::vector<std::string> args = {"connect", "ikev2", "-gateway", "g"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto cmd = parse(args);
    EXPECT_EQ(world.prompts, c.wantPrompts) << c.name;
    if (!c.wantErr.empty()) {
      EXPECT_EQ(cmd ? "<ok>" : cmd.error().message(), c.wantErr) << c.name;
      continue;
    }
    ASSERT_TRUE(cmd.has_value()) << c.name << ": " << cmd.error().message();
    std::map<std::string, std::string> secrets;
    for (const char* k : {"psk", "password"}) {
      if (cmd->opts.contains(k)) secrets[k] = cmd->opts.at(k);
    }
    EXPECT_EQ(secrets, c.wantSecrets) << c.name;
  }
}

TEST_F(LumaritArgs, Serve) {
  world.files["/etc/kestrune/psk"] = "laptop.example.net : one\n* : two\n";
  auto c = parse({"serve", "ikev2", "-id", "gw.example.net", "-psk-file", "/etc/kestrune/psk", "-pool=10.9.0.0/24",
                  "--dns", "10.9.0.1", "-ike-proposals", "aes256gcm16-prfsha384-ecp384"});
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_EQ(c->kind, Command::Kind::Serve);
  EXPECT_EQ(c->variant, "ikev2");
  const Options want = {{"local-id", "gw.example.net"},
                        {"psk", "laptop.example.net : one\n* : two"},
                        {"pool", "10.9.0.0/24"},
                        {"dns", "10.9.0.1"},
                        {"ike-proposals", "aes256gcm16-prfsha384-ecp384"}};
  EXPECT_EQ(c->opts, want);

  world.env["LUMARIT_PSK"] = "envkey";
  auto env = parse({"serve", "ikev2", "-local-id", "gw"});
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(env->opts.at("psk"), "envkey");

  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case kCases[] = {
      {{"serve"}, "lumarit: serve needs a variant (known: ikev2)"},
      {{"serve", "wg"}, R"(lumarit: unknown variant "wg" (known: ikev2))"},
      // The client's options are not the server's.
      {{"serve", "ikev2", "-gateway", "x"}, "lumarit: unknown option -gateway"},
      {{"connect", "ikev2", "-pool", "10.9.0.0/24"}, "lumarit: unknown option -pool"},
      {{"serve", "ikev2", "-psk", "hunter2"},
       "lumarit: -psk on the command line is readable by every local user; use -psk-file, LUMARIT_PSK or the prompt"},
      {{"serve", "ikev2", "-psk=hunter2"},
       "lumarit: -psk on the command line is readable by every local user; use -psk-file, LUMARIT_PSK or the prompt"},
  };
  for (const auto& k : kCases) {
    std::string got = errorOf(k.args);
    EXPECT_EQ(got, k.want);
    EXPECT_EQ(got.find("hunter2"), std::string::npos);
  }
}

TEST(FormatPeers, Table) {
  EXPECT_EQ(formatPeers({}), "no peers\n");
  client::PeerInfo a{.ID = "laptop.example.net",
                     .Name = "10.10.0.2",
                     .Address = "192.0.2.7:4500",
                     .State = "established",
                     .LastHandshake = "2026-12-15T11:00:00Z",
                     .RxBytes = 1500,
                     .TxBytes = 3000,
                     .RxPackets = 1,
                     .TxPackets = 2,
                     .LastSeen = "2026-12-15T11:01:00Z"};
  client::PeerInfo b{.ID = "alice@example.org", .Address = "[2001:db8::7]:500", .State = "closing"};
  EXPECT_EQ(formatPeers({a, b}),
            "  ID                  LEASE      ADDRESS            STATE        HANDSHAKE             RX             TX"
            "             LAST SEEN\n"
            "  laptop.example.net  10.10.0.2  192.0.2.7:4500     established  2026-12-15T11:00:00Z  1 pkts/1500 B  "
            "2 pkts/3000 B  2026-12-15T11:01:00Z\n"
            "  alice@example.org   -          [2001:db8::7]:500  closing      -                     0 pkts/0 B     "
            "0 pkts/0 B     -\n");
}

TEST(SecretEnvName, Keys) {
  EXPECT_EQ(secretEnvName("psk"), "LUMARIT_PSK");
  EXPECT_EQ(secretEnvName("password"), "LUMARIT_PASSWORD");
  EXPECT_EQ(secretEnvName("pre-shared-key"), "LUMARIT_PRE_SHARED_KEY");
}

TEST(FormatOptions, Table) {
  const std::vector<client::OptSpec> table = {
      {.Key = "gateway", .Help = "VPN server host or IP", .Kind = client::OptKind::String, .Required = true,
       .Flag = "server"},
      {.Key = "port", .Help = "server port", .Kind = client::OptKind::Int, .Default = "500"},
      {.Key = "psk", .Help = "pre-shared key", .Kind = client::OptKind::String, .Secret = true},
      {.Key = "key", .Help = "private key", .Kind = client::OptKind::File, .Required = true, .Secret = true},
  };
  EXPECT_TRUE(formatServerOptions("ikev2", table).starts_with("Server options of ikev2 (lumarit serve ikev2):\n"
                                                               "  OPTION    ALIAS    KIND"));
  EXPECT_EQ(formatOptions("ikev2", table),
            "Options of ikev2:\n"
            "  OPTION    ALIAS    KIND    REQUIRED/SECRET   DEFAULT  HELP\n"
            "  -gateway  -server  string  required                   VPN server host or IP\n"
            "  -port              int                       500      server port\n"
            "  -psk               string  secret                     pre-shared key [from -psk-file, LUMARIT_PSK or "
            "the prompt]\n"
            "  -key               file    required, secret           private key\n");
}

}  // namespace
}  // namespace kestrune::lumarit
