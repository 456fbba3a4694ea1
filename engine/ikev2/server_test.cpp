#include "engine/ikev2/server.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "engine/ikev2/config.h"
#include "engine/internal/ikev2/ike/suites.h"

namespace kestrune::ikev2 {
namespace {

using namespace std::chrono_literals;
using payload::Proposal;
using payload::ProtocolID;
using payload::Transform;
using payload::TransformType;

const client::Options kServerBase = {{"local-id", "gw.example.net"}, {"psk", "s3cret"}};

client::Options serverWith(std::initializer_list<std::pair<const std::string, std::string>> extra) {
  client::Options o = kServerBase;
  for (const auto& [k, v] : extra) o[k] = v;
  return o;
}

base::Result<ServerConfig> parseServer(const client::Options& o) {
  return serverConfigFromOptions(o, std::make_shared<base::StringWriter>());
}

std::string errorOf(const client::Options& o) {
  auto r = parseServer(o);
  return r ? "<ok>" : r.error().message();
}

ike::Identity fqdn(std::string_view s) {
  return ike::Identity{static_cast<uint8_t>(payload::IDType::ID_FQDN), ike::Bytes(s.begin(), s.end())};
}

std::string keyText(const std::optional<base::Secret>& k) {
  return k ? std::string(k->begin(), k->end()) : "<none>";
}

TEST(ServerOpts, Table) {
  struct Row {
    const char* key;
    const char* kind;
    bool required, secret;
    const char* def;
    const char* flag;
  };
  const Row kRows[] = {
      {"listen", "string", false, false, "", ""},
      {"port", "int", false, false, "500", ""},
      {"natt-port", "int", false, false, "4500", ""},
      {"tcp", "bool", false, false, "", ""},
      {"local-id", "string", true, false, "", "id"},
      {"psk", "string", false, true, "", ""},
      {"eap-users", "file", false, false, "", ""},
      {"cert", "file", false, false, "", ""},
      {"key", "file", false, true, "", ""},
      {"ca", "file", false, false, "", ""},
      {"pool", "string", false, false, "10.10.0.0/24", ""},
      {"pool6", "string", false, false, "", ""},
      {"dns", "string", false, false, "", ""},
      {"subnets", "string", false, false, "", ""},
      {"ike-proposals", "string", false, false, "", ""},
      {"esp-proposals", "string", false, false, "", ""},
      {"max-half-open", "int", false, false, "1024", ""},
      {"max-half-open-per-source", "int", false, false, "32", ""},
      {"cookie-threshold", "int", false, false, "64", ""},
      {"rekey", "int", false, false, "3600", ""},
      {"ike-rekey", "int", false, false, "14400", ""},
      {"liveness", "int", false, false, "30", ""},
      {"liveness-timeout", "int", false, false, "15", ""},
      {"iptfs", "bool", false, false, "", ""},
      {"iptfs-rate", "int", false, false, "0", ""},
      {"shape", "int", false, false, "0", ""},
      {"post-quantum", "bool", false, false, "", ""},
      {"tun", "string", false, false, "kestrune-gw0", ""},
  };
  auto opts = serverOpts();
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
}

// The listed defaults are the values a configuration gets without the option, and giving
// every default explicitly changes nothing.
TEST(ServerConfig, Defaults) {
  auto bare = parseServer(kServerBase);
  ASSERT_TRUE(bare) << bare.error().message();
  client::Options explicitDefaults = kServerBase;
  for (const auto& o : serverOpts()) {
    if (!o.Default.empty()) explicitDefaults[o.Key] = o.Default;
  }
  auto given = parseServer(explicitDefaults);
  ASSERT_TRUE(given) << given.error().message();

  for (const ServerConfig* sc : {&*bare, &*given}) {
    const responder::Config& c = sc->Responder;
    EXPECT_FALSE(c.ListenAddr.valid());
    EXPECT_EQ(c.IKEPort, 500);
    EXPECT_EQ(c.NATTPort, 4500);
    EXPECT_EQ(c.LocalID, fqdn("gw.example.net"));
    ASSERT_TRUE(c.PSKFor);
    EXPECT_EQ(keyText(c.PSKFor(fqdn("anyone"))), "s3cret");
    ASSERT_TRUE(c.Pool4);
    EXPECT_EQ(c.Pool4->String(), "10.10.0.0/24");
    EXPECT_FALSE(c.Pool6);
    EXPECT_TRUE(c.DNS.empty());
    EXPECT_TRUE(c.LocalSubnets.empty());
    EXPECT_TRUE(c.IKEProposals.empty());
    EXPECT_TRUE(c.ESPProposals.empty());
    EXPECT_EQ(c.MaxHalfOpen, 1024);
    EXPECT_EQ(c.MaxHalfOpenPerSource, 32);
    EXPECT_EQ(c.CookieThreshold, 64);
    EXPECT_EQ(c.RekeyInterval, 1h);
    EXPECT_EQ(c.IKERekeyInterval, 4h);
    EXPECT_EQ(c.LivenessInterval, 30s);
    EXPECT_EQ(c.LivenessTimeout, 15s);
    EXPECT_FALSE(c.AggFrag);
    EXPECT_EQ(c.AggFragRate, 0);
    EXPECT_TRUE(c.Logger.has_value());
    EXPECT_EQ(sc->TUNName, "kestrune-gw0");
  }
}

TEST(ServerConfig, Values) {
  auto sc = parseServer(serverWith({{"listen", "192.0.2.1"},
                        {"port", "1500"},
                        {"natt-port", "0"},
                        {"tcp", "true"},
                        {"local-id", "email:gw@example.net"},
                        {"pool", "none"},
                        {"pool6", "fd00:10::/64"},
                        {"dns", "192.0.2.53, 2001:db8::53,192.0.2.53"},
                        {"subnets", "192.168.1.0/24,2001:db8:1::/48"},
                        {"ike-proposals", "aes128-sha256-modp2048"},
                        {"esp-proposals", "chacha20poly1305"},
                        {"max-half-open", "10"},
                        {"max-half-open-per-source", "2"},
                        {"cookie-threshold", "0"},
                        {"rekey", "-1"},
                        {"ike-rekey", "600"},
                        {"liveness", "-5"},
                        {"liveness-timeout", "3"},
                        {"iptfs", "true"},
                        {"iptfs-rate", "125000"},
                        {"post-quantum", "true"},
                        {"tun", "gw1"}}));
  ASSERT_TRUE(sc) << sc.error().message();
  const responder::Config& c = sc->Responder;
  EXPECT_EQ(c.ListenAddr.String(), "192.0.2.1");
  EXPECT_EQ(c.IKEPort, 1500);
  EXPECT_EQ(c.NATTPort, 0);
  EXPECT_TRUE(c.TCP);
  EXPECT_EQ(c.LocalID.Type, static_cast<uint8_t>(payload::IDType::ID_RFC822_ADDR));
  EXPECT_FALSE(c.Pool4);
  ASSERT_TRUE(c.Pool6);
  EXPECT_EQ(c.Pool6->String(), "fd00:10::/64");
  ASSERT_EQ(c.DNS.size(), 2u);  // the repeated server once
  EXPECT_EQ(c.DNS[0].String(), "192.0.2.53");
  EXPECT_EQ(c.DNS[1].String(), "2001:db8::53");
  ASSERT_EQ(c.LocalSubnets.size(), 2u);
  EXPECT_EQ(c.LocalSubnets[0].String(), "192.168.1.0/24");
  EXPECT_EQ(c.LocalSubnets[1].String(), "2001:db8:1::/48");
  ASSERT_EQ(c.IKEProposals.size(), 1u);
  ASSERT_EQ(c.ESPProposals.size(), 1u);
  EXPECT_EQ(c.MaxHalfOpen, 10);
  EXPECT_EQ(c.MaxHalfOpenPerSource, 2);
  EXPECT_EQ(c.CookieThreshold, 0);
  EXPECT_LT(c.RekeyInterval.count(), 0);
  EXPECT_EQ(c.IKERekeyInterval, 600s);
  EXPECT_LT(c.LivenessInterval.count(), 0);
  EXPECT_EQ(c.LivenessTimeout, 3s);
  EXPECT_TRUE(c.AggFrag);
  EXPECT_EQ(c.AggFragRate, 125000);
  EXPECT_TRUE(c.PostQuantum);
  EXPECT_EQ(sc->TUNName, "gw1");

  // Zero keeps the default intervals.
  auto zero = parseServer(serverWith({{"rekey", "0"}, {"ike-rekey", "0"}, {"liveness", "0"}, {"liveness-timeout", "0"}}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->Responder.RekeyInterval, 1h);
  EXPECT_EQ(zero->Responder.IKERekeyInterval, 4h);
  EXPECT_EQ(zero->Responder.LivenessInterval, 30s);
  EXPECT_EQ(zero->Responder.LivenessTimeout, 15s);
}

TEST(ServerConfig, Errors) {
  client::Options noID = kServerBase, noKey = kServerBase;
  noID.erase("local-id");
  noKey.erase("psk");
  EXPECT_EQ(errorOf(noID), "local-id is required");
  EXPECT_EQ(errorOf(noKey), "psk is required unless cert is set");

  struct Case {
    const char* key;
    const char* value;
    const char* want;
  };
  const Case kCases[] = {
      {"listen", "0.0.0.0.1", R"(bad listen "0.0.0.0.1": )"},
      {"port", "x", R"(bad port "x": parsing "x": invalid syntax)"},
      {"port", "65536", R"(bad port "65536": parsing "65536": value out of range)"},
      {"natt-port", "-1", R"(bad natt-port "-1": parsing "-1": value out of range)"},
      {"natt-port", "500", "port and natt-port must differ (both 500)"},
      {"local-id", "keyid:#zz", R"(bad local-id "keyid:#zz": key ID "#zz": not a hex digit)"},
      {"psk", "a : b\njunk", "bad psk: line 2: not of the form \"IDENTITY : KEY\""},
      {"pool", "10.10.0.0", R"(bad pool "10.10.0.0": )"},
      {"pool", "fd00::/64", R"(bad pool "fd00::/64": not an IPv4 prefix)"},
      {"pool", "10.10.0.1/24", R"(bad pool "10.10.0.1/24": host bits are set; the network is 10.10.0.0/24)"},
      {"pool", "10.10.0.0/31", R"(bad pool "10.10.0.0/31": too small for the gateway and a peer)"},
      {"pool", "", "no address pool: set pool or pool6"},
      {"pool6", "10.0.0.0/8", R"(bad pool6 "10.0.0.0/8": not an IPv6 prefix)"},
      {"pool6", "fd00::/127", R"(bad pool6 "fd00::/127": too small for the gateway and a peer)"},
      {"dns", "192.0.2.1,,192.0.2.2", R"(bad dns "192.0.2.1,,192.0.2.2": "": )"},
      {"dns", "resolver", R"(bad dns "resolver": "resolver": )"},
      {"subnets", "192.168.1.0/24,10.0.0.1", R"(bad subnets "192.168.1.0/24,10.0.0.1": "10.0.0.1": )"},
      {"subnets", "192.168.1.1/24", R"(bad subnets "192.168.1.1/24": "192.168.1.1/24": host bits are set)"},
      {"ike-proposals", "aes256gcm16-prfsha256-ecp999",
       R"(bad ike-proposals "aes256gcm16-prfsha256-ecp999": proposal 1: unknown algorithm "ecp999")"},
      {"esp-proposals", "aes256gcm16,aes128",
       R"(bad esp-proposals "aes256gcm16,aes128": proposal 2: a CBC cipher needs an integrity algorithm)"},
      {"max-half-open", "0", R"(bad max-half-open "0": parsing "0": value out of range)"},
      {"max-half-open-per-source", "-3", R"(bad max-half-open-per-source "-3": parsing "-3": value out of range)"},
      {"cookie-threshold", "-1", R"(bad cookie-threshold "-1": parsing "-1": value out of range)"},
      {"rekey", "1h", R"(bad rekey "1h": parsing "1h": invalid syntax)"},
      {"liveness-timeout", "-1", R"(bad liveness-timeout "-1": parsing "-1": value out of range)"},
      {"iptfs-rate", "-1", R"(bad iptfs-rate "-1": parsing "-1": value out of range)"},
      {"iptfs-rate", "1000",
       "iptfs-rate needs iptfs: there is no constant-rate transmission without the AGGFRAG data path to carry it"},
      {"shape", "-1", R"(bad shape "-1": parsing "-1": value out of range)"},
      {"tun", "", "tun must name an interface"},
  };
  EXPECT_EQ(errorOf(serverWith({{"iptfs", "true"}, {"iptfs-rate", "1000"}, {"shape", "3000"}})),
            "shape and iptfs-rate cannot both be set: constant-rate transmission already fixes every datagram at one "
            "size, so shape would have nothing to pad");
  auto shaped = parseServer(serverWith({{"shape", "3000"}}));
  ASSERT_TRUE(shaped) << shaped.error().message();
  EXPECT_EQ(shaped->Responder.Shape, 3000);
  for (const auto& c : kCases) {
    std::string got = errorOf(serverWith({{c.key, c.value}}));
    // Messages that end in a lower layer's text are compared up to where it begins.
    std::string want = c.want;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want)) << c.key << "=" << c.value << ": " << got;
    } else {
      EXPECT_EQ(got, want) << c.key << "=" << c.value;
    }
  }
}

// ---- Proposals. ----

Transform encr(uint16_t id, uint16_t bits) { return {TransformType::ENCR, id, bits}; }
Transform prf(uint16_t id) { return {TransformType::PRF, id, 0}; }
Transform integ(uint16_t id) { return {TransformType::INTEG, id, 0}; }
Transform dh(uint16_t id) { return {TransformType::DH, id, 0}; }
const Transform kNoESN = {TransformType::ESN, 0, 0};

TEST(ServerProposals, IKE) {
  struct Case {
    const char* text;
    std::vector<std::vector<Transform>> want;
  };
  const Case kCases[] = {
      {"aes256gcm16-prfsha384-ecp384", {{encr(20, 256), prf(6), dh(20)}}},
      // Order within a type is kept; types land in wire order whatever the text's order.
      {"ecp256-curve25519-prfsha256-AES128GCM-aes256gcm16",
       {{encr(20, 128), encr(20, 256), prf(5), dh(19), dh(31)}}},
      // Without a PRF the integrity algorithms name it.
      {"aes256-sha256-sha1-modp2048", {{encr(12, 256), prf(5), prf(2), integ(12), integ(2), dh(14)}}},
      {"aes128-prfsha512-sha384-modp3072-modp4096-ecp521",
       {{encr(12, 128), prf(7), integ(13), dh(15), dh(16), dh(21)}}},
      {"chacha20poly1305-prfsha256-x25519, aes192gcm16-prfsha256-ecp256",
       {{encr(28, 0), prf(5), dh(31)}, {encr(20, 192), prf(5), dh(19)}}},
  };
  for (const auto& c : kCases) {
    auto got = parseIKEProposals(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    ASSERT_EQ(got->size(), c.want.size()) << c.text;
    for (size_t i = 0; i < got->size(); i++) {
      EXPECT_EQ((*got)[i].Num, i + 1) << c.text;
      EXPECT_EQ((*got)[i].Protocol, ProtocolID::IKE) << c.text;
      EXPECT_TRUE((*got)[i].SPI.empty());
      EXPECT_EQ((*got)[i].Transforms, c.want[i]) << c.text << " proposal " << i + 1;
    }
    // What the client picks from such a list is the first proposal, as written.
    auto picked = ike::SelectIKESuite(*got);
    ASSERT_TRUE(picked) << c.text;
    EXPECT_EQ(picked->chosen.Num, 1) << c.text;
  }
}

TEST(ServerProposals, ESP) {
  struct Case {
    const char* text;
    std::vector<std::vector<Transform>> want;
  };
  const Case kCases[] = {
      {"aes256gcm16", {{encr(20, 256), kNoESN}}},
      {"aes128-sha256-noesn,aes256gcm16-aes128gcm16",
       {{encr(12, 128), integ(12), kNoESN}, {encr(20, 256), encr(20, 128), kNoESN}}},
      {"aes256-sha512-sha1", {{encr(12, 256), integ(14), integ(2), kNoESN}}},
  };
  for (const auto& c : kCases) {
    auto got = parseESPProposals(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    ASSERT_EQ(got->size(), c.want.size()) << c.text;
    for (size_t i = 0; i < got->size(); i++) {
      EXPECT_EQ((*got)[i].Num, i + 1);
      EXPECT_EQ((*got)[i].Protocol, ProtocolID::ESP);
      EXPECT_EQ((*got)[i].Transforms, c.want[i]) << c.text << " proposal " << i + 1;
    }
    EXPECT_TRUE(ike::SelectESPSuite(*got)) << c.text;
  }
}

TEST(ServerProposals, Errors) {
  struct Case {
    bool ike;
    const char* text;
    const char* want;
  };
  const Case kCases[] = {
      {true, "", "proposal 1: empty proposal"},
      {true, "aes256gcm16-prfsha256-ecp256,", "proposal 2: empty proposal"},
      {true, "aes256gcm16--ecp256", R"(proposal 1: unknown algorithm "")"},
      {true, "aes256gcm17-prfsha256-ecp256", R"(proposal 1: unknown algorithm "aes256gcm17")"},
      {true, "prfsha256-ecp256", "proposal 1: no encryption algorithm"},
      {true, "aes256gcm16-aes256-sha256-ecp256", "proposal 1: mixes AEAD and non-AEAD encryption"},
      {true, "aes256gcm16-sha256-ecp256", "proposal 1: an AEAD cipher takes no integrity algorithm"},
      {true, "aes256-prfsha256-ecp256", "proposal 1: a CBC cipher needs an integrity algorithm"},
      {true, "aes256gcm16-ecp256", "proposal 1: no PRF (name one, such as prfsha256)"},
      {true, "aes256gcm16-prfsha256", "proposal 1: no key exchange group (name one, such as ecp256)"},
      {true, "aes256gcm16-prfsha256-ecp256-ecp256", R"(proposal 1: "ecp256" given twice)"},
      {true, "aes256gcm16-prfsha256-ecp256-noesn", "proposal 1: noesn has no place in an IKE proposal"},
      {true, "aes256gcm16-prfsha256-ecp256-esn", R"(proposal 1: unknown algorithm "esn")"},
      {false, "aes256gcm16-prfsha256", "proposal 1: prfsha256 has no place in an ESP proposal"},
      {false, "aes256gcm16-ecp256", "proposal 1: ecp256: a key exchange in ESP proposals is not supported"},
      {false, "aes256gcm16,aes256gcm16-sha1", "proposal 2: an AEAD cipher takes no integrity algorithm"},
  };
  for (const auto& c : kCases) {
    auto got = c.ike ? parseIKEProposals(c.text) : parseESPProposals(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

// ---- Pre-shared keys. ----

TEST(ServerPSK, Lookup) {
  ike::Identity laptop = fqdn("laptop.example.net");
  ike::Identity alice{static_cast<uint8_t>(payload::IDType::ID_RFC822_ADDR), ike::Bytes{'a', 'l', 'i', 'c', 'e', '@',
                                                                                        'e', 'x', '.', 'o', 'r', 'g'}};
  ike::Identity aliceAsFQDN = fqdn("alice@ex.org");
  ike::Identity stranger = fqdn("stranger.example.net");
  struct Case {
    const char* name;
    std::string text;
    std::string forLaptop, forAlice, forAliceAsFQDN, forStranger;
  };
  const Case kCases[] = {
      {"one key", "only one\n", "only one", "only one", "only one", "only one"},
      {"one key, spaces and a colon kept", "  a:b c  ", "  a:b c  ", "  a:b c  ", "  a:b c  ", "  a:b c  "},
      {"one key starting with #", "#notacomment", "#notacomment", "#notacomment", "#notacomment", "#notacomment"},
      {"per identity",
       "# gateway keys\r\n\nlaptop.example.net : key one\r\n  alice@ex.org : key : two \n",
       "key one", "key : two ", "<none>", "<none>"},
      {"per identity with a default", "* : fallback\nlaptop.example.net : mine", "mine", "fallback", "fallback",
       "fallback"},
      {"typed identity", "fqdn:alice@ex.org : as a name", "<none>", "<none>", "as a name", "<none>"},
      {"a table of one line", "laptop.example.net : solo", "solo", "<none>", "<none>", "<none>"},
  };
  for (const auto& c : kCases) {
    auto table = parsePSKTable(c.text);
    ASSERT_TRUE(table) << c.name << ": " << table.error().message();
    EXPECT_EQ(keyText((*table)(laptop)), c.forLaptop) << c.name;
    EXPECT_EQ(keyText((*table)(alice)), c.forAlice) << c.name;
    EXPECT_EQ(keyText((*table)(aliceAsFQDN)), c.forAliceAsFQDN) << c.name;
    EXPECT_EQ(keyText((*table)(stranger)), c.forStranger) << c.name;
  }
}

TEST(ServerPSK, ErrorsNameTheLineNotTheKey) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case kCases[] = {
      {"", "no key"},
      {"\n\r\n", "no key"},
      {"a.example : topsecret1\ntopsecret2", "line 2: not of the form \"IDENTITY : KEY\""},
      {"a.example : topsecret1\n : topsecret2", "line 2: no identity"},
      {"a.example : ", "line 1: no key"},
      {"* : topsecret1\n* : topsecret2", "line 2: a second \"*\" line"},
      {"a.example : topsecret1\nfqdn:a.example : topsecret2", "line 2: identity \"fqdn:a.example\" given twice"},
      {"keyid:#4 : topsecret1", "line 1: identity \"keyid:#4\": key ID \"#4\": need an even number of hex digits"},
  };
  for (const auto& c : kCases) {
    auto table = parsePSKTable(c.text);
    ASSERT_FALSE(table) << c.text;
    EXPECT_EQ(table.error().message(), c.want) << c.text;
    EXPECT_EQ(table.error().message().find("topsecret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kestrune::ikev2
