/*
 * Turns option kinds and option descriptions into the text and JSON used for listings. ToJSON
 * takes the kind's name from OptKindName and skips members that are empty, false or unspecified.
 */
#include "engine/client/opt_spec.h"

namespace kestrune::client {

std::string_view OptKindName(OptKind k) {
  switch (k) {
    case OptKind::String: return "string";
    case OptKind::Int: return "int";
    case OptKind::Bool: return "bool";
    case OptKind::File: return "file";
    case OptKind::Unspecified: break;
  }
  return "";
}

nlohmann::ordered_json OptSpec::ToJSON() const {
  // ordered_json keeps insertion order, so the order of these statements is the key order of the
  // output.
  nlohmann::ordered_json j;
  j["key"] = Key;
  if (!Help.empty()) j["help"] = Help;
  if (Kind != OptKind::Unspecified) j["kind"] = std::string(OptKindName(Kind));
  if (Required) j["required"] = true;
  if (Secret) j["secret"] = true;
  if (!Default.empty()) j["default"] = Default;
  if (Generate) j["generate"] = true;
  return j;
}

}  // namespace kestrune::client
