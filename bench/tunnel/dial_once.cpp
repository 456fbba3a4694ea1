// Dials a gateway once with ikev2::Dial, prints the microseconds from the call to its
// return with the tunnel up, and closes. For bench/tunnel/run-handshake-bench.
//
//   kestrune-dial-once GATEWAY LOCAL-ID [TUN]     the key from LUMARIT_PSK
#include <chrono>
#include <cstdio>
#include <string>

#include "base/file.h"
#include "engine/ikev2/dial.h"

using namespace kestrune;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kestrune-dial-once GATEWAY LOCAL-ID [TUN]   (key in LUMARIT_PSK)\n");
    return 2;
  }
  auto psk = base::Getenv("LUMARIT_PSK");
  if (!psk || psk->empty()) {
    std::fprintf(stderr, "kestrune-dial-once: LUMARIT_PSK is not set\n");
    return 2;
  }
  ikev2::Config cfg;
  cfg.Server = argv[1];
  cfg.LocalID = argv[2];
  cfg.PSK = *psk;
  cfg.TUNName = argc > 3 ? argv[3] : "kdial0";

  auto start = std::chrono::steady_clock::now();
  auto d = ikev2::Dial(base::Context(), cfg);
  auto took = std::chrono::steady_clock::now() - start;
  if (!d) {
    std::fprintf(stderr, "kestrune-dial-once: %s\n", d.error().message().c_str());
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
  std::fflush(stdout);
  if (base::Error e = d->first->Close()) {
    std::fprintf(stderr, "kestrune-dial-once: close: %s\n", e.message().c_str());
    return 1;
  }
  return 0;
}
