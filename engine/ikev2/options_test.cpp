#include <gtest/gtest.h>

#include "base/io.h"
#include "engine/client/registry.h"
#include "engine/ikev2/config.h"

namespace kestrune::ikev2 {
namespace {

using namespace std::chrono_literals;

const client::Options kBase = {{"gateway", "vpn.example.net"}, {"local-id", "me"}, {"psk", "s3cret"}};

client::Options with(std::initializer_list<std::pair<const std::string, std::string>> extra) {
  client::Options o = kBase;
  for (const auto& [k, v] : extra) o[k] = v;
  return o;
}

base::Result<Config> parse(const client::Options& o, std::string* printed = nullptr) {
  auto w = std::make_shared<base::StringWriter>();
  auto r = parseConfig(o, w);
  if (printed) *printed = w->str();
  return r;
}

TEST(ClientOpts, Table) {
  struct Row {
    const char* key;
    const char* kind;
    bool required, secret;
    const char* def;
    const char* flag;
  };
  const Row kRows[] = {
      {"gateway", "string", true, false, "", "server"},   {"port", "int", false, false, "500", ""},
      {"psk", "string", false, true, "", ""},             {"local-id", "string", true, false, "", "id"},
      {"server-id", "string", false, false, "", ""},      {"user", "string", false, false, "", ""},
      {"password", "string", false, true, "", "pass"},    {"cert", "file", false, false, "", ""},
      {"key", "file", false, true, "", ""},               {"ca", "file", false, false, "", ""},
      {"rekey", "int", false, false, "3600", ""},         {"ike-rekey", "int", false, false, "14400", ""},
      {"shape", "int", false, false, "0", ""},            {"post-quantum", "bool", false, false, "", ""},
      {"iptfs", "bool", false, false, "", ""},            {"iptfs-rate", "int", false, false, "0", ""},
      {"tcp", "bool", false, false, "", ""},              {"tun", "string", false, false, "", ""},
  };
  auto opts = clientOpts();
  ASSERT_EQ(opts.size(), std::size(kRows));
  for (size_t i = 0; i < opts.size(); i++) {
    const auto& o = opts[i];
    EXPECT_EQ(o.Key, kRows[i].key);
    EXPECT_EQ(client::OptKindName(o.Kind), kRows[i].kind) << o.Key;
    EXPECT_EQ(o.Required, kRows[i].required) << o.Key;
    EXPECT_EQ(o.Secret, kRows[i].secret) << o.Key;
    EXPECT_EQ(o.Default, kRows[i].def) << o.Key;
    EXPECT_EQ(o.Flag, kRows[i].flag) << o.Key;
    EXPECT_FALSE(o.Help.empty()) << o.Key;
  }
  EXPECT_EQ(opts[1].Help, "server IKE port (default 500) \u2014 with -tcp this is the TCP port instead, 4500 unless set");
  EXPECT_EQ(opts[12].Help, "per-flow upstream shaping budget in bytes (0 = off)");
  EXPECT_EQ(opts[13].Help,
            "DEPRECATED, use `lumarit connect pq-ikev2`: offer (not require) ML-KEM-768 as an additional key exchange "
            "(RFC 9370)");
}

base::Result<Config> copyOnly(const client::Options& o, std::string* printed = nullptr) {
  auto w = std::make_shared<base::StringWriter>();
  auto r = configFromOptions(o, w);
  if (printed) *printed = w->str();
  return r;
}

TEST(ParseOptions, CopiesTextsAndNumbers) {
  auto cfg = copyOnly({{"gateway", "192.0.2.1"}, {"psk", "k"}, {"local-id", "me"}, {"server-id", "gw"},
                    {"user", "u"}, {"password", "p"}, {"tun", "kst0"}, {"cert", "c.pem"}, {"key", "k.pem"},
                    {"ca", "ca.pem"}, {"port", "4443"}, {"rekey", "-1"}, {"ike-rekey", "+90"},
                    {"iptfs", "true"}, {"iptfs-rate", "125000"}, {"tcp", "true"}, {"unknown", "x"}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Server, "192.0.2.1");
  EXPECT_EQ(cfg->PSK, "k");
  EXPECT_EQ(cfg->ServerID, "gw");
  EXPECT_EQ(cfg->EAPUser, "u");
  EXPECT_EQ(cfg->EAPPassword, "p");
  EXPECT_EQ(cfg->TUNName, "kst0");
  EXPECT_EQ(cfg->CertFile, "c.pem");
  EXPECT_EQ(cfg->KeyFile, "k.pem");
  EXPECT_EQ(cfg->CAFile, "ca.pem");
  EXPECT_EQ(cfg->Port, 4443);
  EXPECT_EQ(cfg->RekeyInterval, -1s);
  EXPECT_EQ(cfg->IKERekeyInterval, 90s);
  EXPECT_TRUE(cfg->IPTFS);
  EXPECT_EQ(cfg->IPTFSRate, 125000);
  EXPECT_TRUE(cfg->TCP);
  EXPECT_TRUE(cfg->Logger.has_value());
  // AGGFRAG, its rate and shaping are dialled with.
  auto agg = parse({{"gateway", "192.0.2.1"}, {"psk", "k"}, {"local-id", "me"}, {"iptfs", "true"},
                    {"iptfs-rate", "125000"}});
  ASSERT_TRUE(agg.has_value()) << agg.error().message();
  EXPECT_TRUE(agg->IPTFS);
  EXPECT_EQ(agg->IPTFSRate, 125000);
  auto shaped = parse({{"gateway", "192.0.2.1"}, {"psk", "k"}, {"local-id", "me"}, {"shape", "1400"}});
  ASSERT_TRUE(shaped.has_value()) << shaped.error().message();
  EXPECT_EQ(shaped->Shape, 1400);
  EXPECT_TRUE(parse({{"gateway", "192.0.2.1"}, {"psk", "k"}, {"local-id", "me"}, {"tcp", "true"}}).has_value());

  auto defaults = parse(kBase);
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->Port, 0);
  EXPECT_EQ(defaults->RekeyInterval, 0s);
  EXPECT_EQ(defaults->Shape, 0);
  EXPECT_FALSE(defaults->TCP);
}

TEST(ParseOptions, BooleansAreOnlyExactlyTrue) {
  for (const char* v : {"True", "TRUE", "1", "yes", "true ", ""}) {
    auto cfg = parse(with({{"tcp", v}, {"iptfs", v}, {"post-quantum", v}}));
    ASSERT_TRUE(cfg.has_value()) << v;
    EXPECT_FALSE(cfg->TCP) << v;
    EXPECT_FALSE(cfg->IPTFS) << v;
    EXPECT_FALSE(cfg->PostQuantum) << v;
  }
}

TEST(ParseOptions, PostQuantum) {
  struct Case {
    const char* pq;
    const char* only;
    bool wantPQ, wantOnly, warned;
  };
  const Case kCases[] = {
      {"true", "", true, false, true},
      {"true", "true", true, true, false},
      {"", "true", true, true, false},
      {"", "", false, false, false},
  };
  for (const auto& c : kCases) {
    std::string out;
    auto cfg = copyOnly(with({{"post-quantum", c.pq}, {"post-quantum-only", c.only}}), &out);
    ASSERT_TRUE(cfg.has_value());
    auto checked = parse(with({{"post-quantum", c.pq}, {"post-quantum-only", c.only}}));
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(cfg->PostQuantum, c.wantPQ);
    EXPECT_EQ(cfg->PostQuantumOnly, c.wantOnly);
    const std::string warning =
        "ikev2: -pq is deprecated and will be removed. It OFFERS ML-KEM-768 and silently accepts a classical SA if "
        "the responder declines. Use `lumarit connect pq-ikev2`, which refuses instead.\n";
    EXPECT_EQ(out.ends_with(warning), c.warned) << out;
    if (!c.warned) {
      EXPECT_EQ(out, "");
    }
  }
}

TEST(ParseOptions, Errors) {
  struct Case {
    client::Options opts;
    std::string want;
  };
  const Case kCases[] = {
      {with({{"rekey", "abc"}}), R"(bad rekey "abc": parsing "abc": invalid syntax)"},
      {with({{"ike-rekey", "1.5"}}), R"(bad ike-rekey "1.5": parsing "1.5": invalid syntax)"},
      {with({{"port", " 500"}}), R"(bad port " 500": parsing " 500": invalid syntax)"},
      {with({{"port", "-"}}), R"(bad port "-": parsing "-": invalid syntax)"},
      {with({{"port", "99999999999"}}), R"(bad port "99999999999": parsing "99999999999": value out of range)"},
      {with({{"rekey", "99999999999999999999"}}),
       R"(bad rekey "99999999999999999999": parsing "99999999999999999999": value out of range)"},
      // Seconds that would overflow the duration.
      {with({{"rekey", "9300000000"}}), R"(bad rekey "9300000000": parsing "9300000000": value out of range)"},
      {with({{"iptfs-rate", "-1"}}), R"(bad iptfs-rate "-1")"},
      {with({{"shape", "x"}}), R"(bad shape "x")"},
      {with({{"shape", "\"q\""}}), R"(bad shape "\"q\"")"},
      // Numbers are checked before the configuration.
      {{{"shape", "-2"}}, R"(bad shape "-2")"},
      {{{"gateway", "g"}}, "local-id is required"},
      {with({{"iptfs-rate", "10"}}),
       "iptfs-rate needs iptfs: there is no constant-rate transmission without the AGGFRAG data path to carry it"},
      {with({{"cert", "c.pem"}}), "cert requires key"},
      {with({{"key", "k.pem"}}), "key requires cert"},
      {with({{"password", "p"}}), "password requires user"},
      {with({{"shape", "1400"}, {"iptfs", "true"}, {"iptfs-rate", "1"}}),
       "shape and iptfs-rate cannot both be set: constant-rate transmission already fixes every datagram at one size, "
       "so shape would have nothing to pad"},
      {with({{"local-id", "keyid:#1"}}), R"(bad local-id "keyid:#1": key ID "#1": need an even number of hex digits)"},
  };
  for (const auto& c : kCases) {
    auto cfg = parse(c.opts);
    ASSERT_FALSE(cfg.has_value()) << c.want;
    EXPECT_EQ(cfg.error().message(), c.want);
  }
  // The conversion error stays a cause.
  auto bad = parse(with({{"rekey", "abc"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(errors::Unwrap(bad.error()).message(), R"(parsing "abc": invalid syntax)");
}

TEST(RegisterIKEv2, OnceWithTable) {
  registerIKEv2();
  registerIKEv2();  // harmless
  auto parseFn = client::Lookup("ikev2");
  ASSERT_TRUE(parseFn.has_value());
  auto opts = client::ClientOpts("ikev2");
  ASSERT_TRUE(opts.has_value());
  EXPECT_EQ(*opts, clientOpts());

  auto d = (*parseFn)(kBase);
  ASSERT_TRUE(d.has_value());
  auto* dl = dynamic_cast<dialer*>(d->get());
  ASSERT_NE(dl, nullptr);
  EXPECT_EQ(dl->config().LocalID, "me");
  EXPECT_FALSE((*parseFn)({}).has_value());

  // pq-ikev2: the same options less post-quantum, which it implies as a requirement.
  auto pq = client::Lookup("pq-ikev2");
  ASSERT_TRUE(pq.has_value());
  auto pqOpts = client::ClientOpts("pq-ikev2");
  ASSERT_TRUE(pqOpts.has_value());
  EXPECT_EQ(pqOpts->size(), clientOpts().size() - 1);
  for (const auto& o : *pqOpts) EXPECT_NE(o.Key, "post-quantum");
  auto pd = (*pq)(kBase);
  ASSERT_TRUE(pd.has_value()) << pd.error().message();
  auto* pdl = dynamic_cast<dialer*>(pd->get());
  ASSERT_NE(pdl, nullptr);
  EXPECT_TRUE(pdl->config().PostQuantum);
  EXPECT_TRUE(pdl->config().PostQuantumOnly);
  client::Options eap = kBase;
  eap["user"] = "u";
  auto refused = (*pq)(eap);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "pq-ikev2 does not offer EAP-MSCHAPv2; authenticate with a certificate or PSK");
}

}  // namespace
}  // namespace kestrune::ikev2
