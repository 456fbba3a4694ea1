/*
 * Table tests for the configuration rules, the errors a dial gives early, and the identity parser.
 * The validate and Dial cases start from minimal(), which passes every rule, and apply one edit to
 * it, so the expected message follows from that edit. The parser is called directly, with one
 * table of accepted texts and one of refused ones. Messages are compared whole, except in the Dial
 * test, which compares only the beginning because the system's own reason may follow.
 */
#include "engine/ikev2/config.h"

#include <gtest/gtest.h>

#include "engine/ikev2/dial.h"

namespace kestrune::ikev2 {
namespace {

// Gateway, local identity and PSK are the least that validate accepts. A newly required field must
// be filled in here too, or the cases below would fail on it instead of on their own edit.
Config minimal() {
  Config c;
  c.Server = "vpn.example.net";
  c.LocalID = "client@example.net";
  c.PSK = "secret";
  return c;
}

TEST(Validate, RulesInOrder) {
  // These texts are written out with the option names already in place, so swapped Sprintf
  // arguments in validate show up as a mismatch.
  const std::string rate =
      "iptfs-rate needs iptfs: there is no constant-rate transmission without the AGGFRAG data path to carry it";
  const std::string both =
      "shape and iptfs-rate cannot both be set: constant-rate transmission already fixes every datagram at one "
      "size, so shape would have nothing to pad";
  const std::string eap = "pq-ikev2 does not offer EAP-MSCHAPv2; authenticate with a certificate or PSK";
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    // Empty when validate should accept the configuration.
    std::string want;
  };
  // Cases that break two rules at once pin the order. "no psk, no cert" also sets a rate without
  // IPTFS, yet the PSK message must win because that rule comes first. Moving a rule in validate
  // can therefore fail a case even though both rules still work.
  const Case kCases[] = {
      {"minimal", [](Config&) {}, ""},
      // Everything wrong at once: the server rule wins.
      {"all wrong", [](Config& c) { c = Config{}; c.CertFile = "c"; c.IPTFSRate = 5; }, "gateway is required"},
      {"no local id, no psk", [](Config& c) { c.LocalID.clear(); c.PSK.clear(); }, "local-id is required"},
      {"cert without key, eap with pq only",
       [](Config& c) { c.CertFile = "c.pem"; c.PostQuantumOnly = true; c.EAPUser = "u"; },
       "cert requires key"},
      {"pq only with eap, no psk", [](Config& c) { c.PostQuantumOnly = true; c.EAPUser = "u"; c.PSK.clear(); }, eap},
      {"pq offer with eap", [](Config& c) { c.PostQuantum = true; c.EAPUser = "u"; }, ""},
      {"no psk, no cert", [](Config& c) { c.PSK.clear(); c.IPTFSRate = 1; }, "psk is required unless cert is set"},
      {"cert instead of psk", [](Config& c) { c.PSK.clear(); c.CertFile = "c"; c.KeyFile = "k"; }, ""},
      // The gateway may prove itself with a certificate before EAP.
      {"eap user without psk", [](Config& c) { c.PSK.clear(); c.EAPUser = "u"; c.CAFile = "ca"; }, ""},
      {"rate without iptfs", [](Config& c) { c.IPTFSRate = 1; c.Shape = 1; }, rate},
      {"rate and shape", [](Config& c) { c.IPTFS = true; c.IPTFSRate = 1; c.Shape = 1; }, both},
      {"rate with iptfs", [](Config& c) { c.IPTFS = true; c.IPTFSRate = 1; }, ""},
      {"shape with iptfs, no rate", [](Config& c) { c.IPTFS = true; c.Shape = 1; }, ""},
      {"shape alone", [](Config& c) { c.Shape = 1400; }, ""},
      {"eap password without user", [](Config& c) { c.EAPPassword = "p"; }, "password requires user"},
      {"eap user and password", [](Config& c) { c.EAPUser = "u"; c.EAPPassword = "p"; }, ""},
      // Files that would be read by nothing.
      {"key alone", [](Config& c) { c.KeyFile = "k"; }, "key requires cert"},
      {"ca alone", [](Config& c) { c.CAFile = "ca"; }, "ca requires cert or user"},
      {"pq offer", [](Config& c) { c.PostQuantum = true; }, ""},
      {"pq only", [](Config& c) { c.PostQuantumOnly = true; }, ""},
      {"tcp", [](Config& c) { c.TCP = true; }, ""},
      {"tun, port, rekeys and server id are built", [](Config& c) {
         // A negative rekey interval means never and is a legal value; validate has no rule for
         // any of these four fields except that the server identity must parse, and "gw" does, as
         // a host name.
         c.TUNName = "kst0"; c.Port = 4500; c.RekeyInterval = std::chrono::seconds(-1); c.ServerID = "gw";
       }, ""},
      {"empty prefixed local id", [](Config& c) { c.LocalID = "email:"; },
       R"(bad local-id "email:": empty address after email:)"},
      {"bad key id hex", [](Config& c) { c.ServerID = "keyid:#0g"; },
       R"(bad server-id "keyid:#0g": key ID "#0g": not a hex digit)"},
  };
  for (const auto& c : kCases) {
    // A new configuration for each case keeps one edit from leaking into the next.
    Config cfg = minimal();
    c.edit(cfg);
    base::Error err = validate(cfg);
    // No error is mapped to an empty string, so accepted and refused cases share one comparison.
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

// Dial checks before it touches the network: an option it would drop is an error.
TEST(Dial, RefusesWhatItWouldIgnore) {
  // Each text is the start of the expected message, with the "ikev2: " that Dial puts before the
  // bare text of validate. The certificate case stops at the colon after the path, since what
  // follows depends on the system.
  const std::pair<std::function<void(Config&)>, const char*> kCases[] = {
      {[](Config& c) { c.CertFile = "client.pem"; }, "ikev2: cert requires key"},
      {[](Config& c) { c.CertFile = "/nonexistent/client.pem"; c.KeyFile = "client.key"; },
       "ikev2: client certificate: open /nonexistent/client.pem: "},  // the system's reason follows
      // Over TCP the configured port is the stream's (not 4500), and a refused connection
      // is the dial's error.
      {[](Config& c) { c.TCP = true; },
       "ikev2: connect: dial server (tcp): dial tcp 127.0.0.1:9: connect: connection refused"},
      {[](Config& c) { c.IPTFS = true; c.IPTFSRate = 125000; c.Shape = 1400; },
       "ikev2: shape and iptfs-rate cannot both be set: constant-rate transmission already fixes every datagram at "
       "one size, so shape would have nothing to pad"},
  };
  for (const auto& [edit, want] : kCases) {
    Config cfg = minimal();
    cfg.Server = "127.0.0.1";  // nothing listens on the discard port
    cfg.Port = 9;
    edit(cfg);
    auto r = Dial(base::Context(), cfg);
    ASSERT_FALSE(r.has_value()) << want;
    // The message is cut to the length of the expected text. One that is shorter is left as it is
    // and compares unequal, so a truncated error still fails.
    EXPECT_EQ(r.error().message().substr(0, std::string_view(want).size()), want);
  }
}

// The braces select the iterator-pair constructor, because the iterators do not convert to
// uint8_t; the result is one element per character, with no terminator.
std::vector<uint8_t> octets(std::string_view s) { return {s.begin(), s.end()}; }

TEST(ParseIdentity, Types) {
  struct Case {
    const char* text;
    // The IKEv2 ID type as a plain number, so the test does not lean on the parser's own enum: 1
    // is IPv4, 2 a host name, 3 an e-mail address, 5 IPv6 and 11 a key ID.
    uint8_t type;
    std::vector<uint8_t> data;
  };
  const Case kCases[] = {
      {"192.0.2.1", 1, {192, 0, 2, 1}},
      {"::ffff:192.0.2.1", 1, {192, 0, 2, 1}},
      {"2001:db8::1", 5, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"vpn.example.net", 2, {'v', 'p', 'n', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'n', 'e', 't'}},
      // Not a literal: stays a name, octet for octet.
      {"192.0.2.1:500", 2, {'1', '9', '2', '.', '0', '.', '2', '.', '1', ':', '5', '0', '0'}},
      {"", 2, {}},
      // user@domain is an e-mail address (RFC 7296 section 3.5), which gateways tell apart.
      {"alice@example.org", 3, octets("alice@example.org")},
      {"@example.org", 3, octets("@example.org")},
      // A prefix chooses the type and is not sent.
      {"fqdn:alice@example.org", 2, octets("alice@example.org")},
      {"email:alice", 3, octets("alice")},
      {"email:192.0.2.1", 3, octets("192.0.2.1")},
      {"fqdn:192.0.2.1", 2, octets("192.0.2.1")},
      {"keyid:laptop-7", 11, octets("laptop-7")},
      {"keyid:#00ff10", 11, {0x00, 0xff, 0x10}},
      // Only the whole lower-case prefix counts.
      {"FQDN:x", 2, octets("FQDN:x")},
      {"email", 2, octets("email")},
  };
  for (const auto& c : kCases) {
    auto id = parseIdentity(c.text);
    // Stops the test here on a failure, since the lines below read through id.
    ASSERT_TRUE(id.has_value()) << c.text << ": " << id.error().message();
    EXPECT_EQ(id->Type, c.type) << c.text;
    EXPECT_EQ(id->Data, c.data) << c.text;
  }
  // "#" and "#abc" have zero and three digits and fail on the count before a digit is looked at;
  // "#zz" has an even count and so reaches the digit check. The quoted part begins at '#', as the
  // keyid: prefix is already removed.
  const std::pair<const char*, const char*> kBad[] = {
      {"fqdn:", "empty name after fqdn:"},
      {"email:", "empty address after email:"},
      {"keyid:", "empty key ID after keyid:"},
      {"keyid:#", R"(key ID "#": need an even number of hex digits)"},
      {"keyid:#abc", R"(key ID "#abc": need an even number of hex digits)"},
      {"keyid:#zz", R"(key ID "#zz": not a hex digit)"},
  };
  for (const auto& [text, want] : kBad) {
    auto id = parseIdentity(text);
    ASSERT_FALSE(id.has_value()) << text;
    // No "bad local-id" in front here: validate adds that, and this test calls the parser itself.
    EXPECT_EQ(id.error().message(), want);
  }
}

}  // namespace
}  // namespace kestrune::ikev2
