// config.json as the service reads it: the decoder lays what it can over the defaults and
// over a record already filled, never fails in any other way than by an error, and what it
// yields is written back (config.json's form and the channel's object) into text that
// decodes to the same record. The check and the trimming agree with each other.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kestrunetray/config.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::app;

namespace {

void writtenBack(const Settings& s) {
  Settings file;
  file.StartWithWindows = !s.StartWithWindows;  // every member must be written
  FUZZ_CHECK(!decodeSettings(encodeSettings(s), file));
  FUZZ_CHECK(file == s);
  Settings wire;
  wire.StartWithWindows = !s.StartWithWindows;
  FUZZ_CHECK(!settingsFromJSON(nlohmann::json::parse(settingsToJSON(s).dump()), wire));
  FUZZ_CHECK(wire == s);

  Settings t = s.Trimmed();
  FUZZ_CHECK(t.Trimmed() == t);
  FUZZ_CHECK(static_cast<bool>(s.Validate()) == static_cast<bool>(t.Validate()));
  FUZZ_CHECK(t.ConnectOnStart == s.ConnectOnStart && t.StartWithWindows == s.StartWithWindows &&
             t.TCPFallback == s.TCPFallback);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // A member of the wrong type fails the decoding after the others have been applied: the
  // record is written back either way.
  Settings s;
  (void)decodeSettings(text, s);
  writtenBack(s);
  // Over a record already filled: what the text does not hold keeps its value.
  const Settings filled{"vpn.example.org", "laptop@example.org", true, false, true};
  Settings over = filled;
  if (decodeSettings(text, over) && !nlohmann::json::accept(text)) FUZZ_CHECK(over == filled);
  writtenBack(over);
  return 0;
}
