#include "engine/ikev2/config.h"

#include <gtest/gtest.h>

namespace kestrune::ikev2 {
namespace {

Config minimal() {
  Config c;
  c.Server = "vpn.example.net";
  c.LocalID = "client@example.net";
  c.PSK = "secret";
  return c;
}

TEST(Validate, RulesInOrder) {
  const std::string rate =
      "iptfs-rate needs iptfs: there is no constant-rate transmission without the AGGFRAG data path to carry it";
  const std::string both =
      "shape and iptfs-rate cannot both be set: constant-rate transmission already fixes every datagram at one "
      "size, so shape would have nothing to pad";
  const std::string eap = "pq-ikev2 does not offer EAP-MSCHAPv2; authenticate with a certificate or PSK";
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;
  };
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
      {"rate without iptfs", [](Config& c) { c.IPTFSRate = 1; c.Shape = 1; }, rate},
      {"rate and shape", [](Config& c) { c.IPTFS = true; c.IPTFSRate = 1; c.Shape = 1; }, both},
      {"rate with iptfs", [](Config& c) { c.IPTFS = true; c.IPTFSRate = 1; }, ""},
      {"shape with iptfs, no rate", [](Config& c) { c.IPTFS = true; c.Shape = 1; }, ""},
  };
  for (const auto& c : kCases) {
    Config cfg = minimal();
    c.edit(cfg);
    base::Error err = validate(cfg);
    EXPECT_EQ(err ? err.message() : "", c.want) << c.name;
  }
}

TEST(ParseIdentity, Types) {
  struct Case {
    const char* text;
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
  };
  for (const auto& c : kCases) {
    ike::Identity id = parseIdentity(c.text);
    EXPECT_EQ(id.Type, c.type) << c.text;
    EXPECT_EQ(id.Data, c.data) << c.text;
  }
}

}  // namespace
}  // namespace kestrune::ikev2
