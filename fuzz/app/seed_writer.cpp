// Writes the seeds of the control-channel and settings fuzz targets with the shell's own
// encoders, under <out>/<fuzz target>/<seed>.
// Usage: app_seed_writer <out>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "kestrunetray/config.h"
#include "kestrunetray/ipc.h"

using namespace kestrune::app;
namespace fs = std::filesystem;

namespace {

// The error code from create_directories is dropped. If the directory could not be made, the file
// does not open, and the stream's state turns that into false.
bool write(const fs::path& dir, const std::string& name, const std::string& b) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(b.data(), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

// The control target's header: a 16-octet buffer, a 4082-octet maximum, a read-size seed.
std::string stream(const std::string& messages, char bufferSize = 15, char readSeed = 7) {
  // The target takes the first octet modulo 64 and adds one, so 15 gives a 16-octet buffer, 0 a
  // single octet and 63 the full 64. The braces build a string of exactly these three characters.
  return std::string{bufferSize, static_cast<char>(0xff), readSeed} + messages;
}

// The two records differ in each of the three flags, and the second has blanks around its server,
// so trimming changes it.
const Settings kSettings{"vpn.example.org", "laptop@example.org", true, false, false};
const Settings kTCP{" 192.0.2.1 ", "fqdn:gw.example.org", false, true, true};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out>\n", argv[0]);
    return 2;
  }
  const fs::path ctl = fs::path(argv[1]) / "app_control_message_fuzzer";
  const fs::path cfg = fs::path(argv[1]) / "app_settings_fuzzer";
  bool ok = true;

  const std::string connect = encodeRequest({.Op = "connect", .Settings = kSettings, .PSK = "s3cret key", .Reconnect = true});
  const std::string save = encodeRequest({.Op = "save", .Settings = kTCP});
  const std::string state = encodeRequest({.Op = "state"});
  // The &= does not short-circuit: a failed write leaves ok false, but the remaining seeds are
  // still written.
  ok &= write(ctl, "request-connect", stream(connect));
  // First octet 0: the reader gets a one-octet buffer, so the message arrives one octet at a time.
  ok &= write(ctl, "request-save-tcp", stream(save, 0, 3));
  // The extra white space between the objects has to be skipped by the framing, not counted as
  // part of a message.
  ok &= write(ctl, "requests-three", stream(connect + " \r\n" + save + state, 63, 99));

  const std::string status = encodeResponse({.OK = true, .Status = statusDTO{State::Connected, "10.10.0.2"}});
  const std::string settings = encodeResponse({.OK = true, .Settings = kSettings, .HasPSK = true});
  const std::string refused = encodeResponse({.OK = false, .Error = "settings belong to another user"});
  ok &= write(ctl, "response-status", stream(status));
  ok &= write(ctl, "response-settings", stream(settings, 1, 100));
  ok &= write(ctl, "responses-stream", stream(status + status + refused + settings, 31, 5));
  // Nesting, strings with braces and escapes, and a small maximum that cuts the second.
  ok &= write(ctl, "nested-escapes", stream(R"({"op":"x}{\"]","settings":{"server":"[{\\"},"a":[[{}]]})" "\n" + connect,
                                            20, 11));
  // Second octet 1 gives a maximum of 2 + 1 * 16 = 18 octets, which the server name and identity
  // in the connect request alone exceed.
  ok &= write(ctl, "too-large", std::string{4, 1, 9} + connect);
  // One whole object comes out first; the bracket after it then ends the stream as not an object.
  ok &= write(ctl, "not-object", stream(state + "[1,2]"));

  ok &= write(cfg, "config", encodeSettings(kSettings));
  ok &= write(cfg, "config-tcp", encodeSettings(kTCP));
  ok &= write(cfg, "wire", settingsToJSON(kTCP).dump());
  // Number, null and string stand where other types belong, while server is well formed and can
  // still be applied before the decoding fails.
  ok &= write(cfg, "wrong-type", R"({"server":"gw","localId":7,"connectOnStart":null,"tcpFallback":"yes"})");
  // The escapes spell characters of two, three and four UTF-8 octets, the last as a surrogate
  // pair; the identity has escaped white space at both ends.
  ok &= write(cfg, "escapes", "{\n  \"server\": \"\\u00e9\\u20ac\\ud83d\\ude00\",\n  \"localId\": \"\\t id \\n\"\n}");

  if (!ok) {
    std::fprintf(stderr, "app_seed_writer: could not write under %s\n", argv[1]);
    return 1;
  }
  return 0;
}
