// Descriptions of a protocol variant's options, for command-line hosts and listings.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kestrune::client {

enum class OptKind { Unspecified, String, Int, Bool, File };

// "string", "int", "bool", "file"; "" for Unspecified.
std::string_view OptKindName(OptKind k);

struct OptSpec {
  std::string Key;
  std::string Help;
  OptKind Kind = OptKind::Unspecified;
  bool Required = false;
  bool Secret = false;    // never shown, logged or taken from a process's arguments
  std::string Default;
  bool Generate = false;  // the host may generate a value when none is given
  std::string Flag;       // short command-line alias; not part of the JSON form

  // "key" always; "help", "kind", "required", "secret", "default", "generate" only when
  // not empty or false.
  nlohmann::ordered_json ToJSON() const;

  friend bool operator==(const OptSpec&, const OptSpec&) = default;
};

}  // namespace kestrune::client
