// Writes the seeds of the TCP frame reader's fuzz target: a prefixed stream of IKE and ESP
// frames, the same without the prefix, and streams ending inside a frame.
// Usage: ike_tcp_seed_writer <out>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/internal/ikev2/ike/tcp_stream.h"

using namespace kestrune;
using namespace kestrune::ike;
namespace fs = std::filesystem;

namespace {

bool ok = true;

void write(const fs::path& dir, const std::string& name, const Bytes& b) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  if (!f) ok = false;
}

Bytes filled(size_t n, uint8_t first, uint8_t fill) {
  Bytes b(n, fill);
  b[0] = first;
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out>\n", argv[0]);
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "ike_tcp_frames_fuzzer";
  Bytes frames;
  appendTCPFrame(frames, filled(60, 0x11, 0x20), true);    // an IKE message
  appendTCPFrame(frames, filled(120, 0xE5, 0x45), false);  // an ESP packet
  appendTCPFrame(frames, filled(300, 0x11, 0x2e), true);
  appendTCPFrame(frames, Bytes{0, 0, 0}, false);  // too short for a marker: ESP
  for (uint8_t setup : {0x00, 0x5a}) {
    Bytes plain{static_cast<uint8_t>(setup & ~1)};
    plain.insert(plain.end(), frames.begin(), frames.end());
    write(dir, "frames-" + std::to_string(setup), plain);
    Bytes prefixed{static_cast<uint8_t>(setup | 1), 'I', 'K', 'E', 'T', 'C', 'P'};
    prefixed.insert(prefixed.end(), frames.begin(), frames.end());
    write(dir, "prefixed-" + std::to_string(setup), prefixed);
    prefixed.resize(prefixed.size() - 7);
    write(dir, "cut-" + std::to_string(setup), prefixed);
  }
  return ok ? 0 : 1;
}
