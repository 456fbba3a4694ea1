/*
 * Checks the JSON form of OptSpec by comparing dumped text, so key order and the absence of unset
 * keys are tested along with the values.
 */
#include "engine/client/opt_spec.h"

#include <gtest/gtest.h>

namespace kestrune::client {
namespace {

TEST(OptSpec, JSON) {
  struct Case {
    OptSpec o;
    std::string want;
  };
  // Each row sets only a few members and leaves the others at their defaults, so a key that
  // appears without being set fails the comparison.
  const Case kCases[] = {
      {{.Key = "tun"}, R"({"key":"tun"})"},
      // Flag never appears.
      {{.Key = "gateway", .Help = "VPN server host or IP", .Kind = OptKind::String, .Required = true, .Flag = "server"},
       R"({"key":"gateway","help":"VPN server host or IP","kind":"string","required":true})"},
      {{.Key = "psk", .Kind = OptKind::String, .Secret = true, .Generate = true},
       R"({"key":"psk","kind":"string","secret":true,"generate":true})"},
      {{.Key = "port", .Kind = OptKind::Int, .Default = "500"}, R"({"key":"port","kind":"int","default":"500"})"},
      {{.Key = "tcp", .Kind = OptKind::Bool}, R"({"key":"tcp","kind":"bool"})"},
      {{.Key = "cert", .Kind = OptKind::File}, R"({"key":"cert","kind":"file"})"},
  };
  // dump() without an indent gives compact text, which is why the expected strings have no spaces
  // between tokens.
  for (const auto& c : kCases) EXPECT_EQ(c.o.ToJSON().dump(), c.want);
}

}  // namespace
}  // namespace kestrune::client
