// Writes the seeds of the responder's handshake target: a first request as our initiator
// sends it, and IKE_AUTH chains (after the valid IDi and AUTH the target puts in front)
// that complete the handshake, whole and in fragments, and an IKE_INTERMEDIATE chain with an
// ML-KEM-768 key. Usage: responder_seed_writer <out>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/internal/cryptoutil/mlkem.h"
#include "engine/internal/ikev2/responder/handshake_testing.h"

using namespace kestrune;
using namespace kestrune::responder;
using ike::Bytes;
using payload::PayloadType;
namespace fs = std::filesystem;

namespace {

bool ok = true;

void write(const fs::path& dir, const std::string& name, uint8_t setup, const Bytes& rest) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.put(static_cast<char>(setup));
  f.write(reinterpret_cast<const char*>(rest.data()), static_cast<std::streamsize>(rest.size()));
  if (!f) ok = false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path dir = fs::path(argv[1]) / "responder_handshake_fuzzer";
  testing::initiator i;
  write(dir, "sa_init", 0, i.saInit());
  i.cookie = Bytes(33, 1);
  write(dir, "sa_init_cookie", 0, i.saInit());

  // CP, SA, TSi, TSr after the prefix: the first octet names the CP payload.
  payload::Builder b;
  const payload::CFGAttr ask[] = {{payload::CFGAttrType::INTERNAL_IP4_ADDRESS, {}},
                                  {payload::CFGAttrType::INTERNAL_IP4_DNS, {}},
                                  {payload::CFGAttrType::INTERNAL_IP6_ADDRESS, {}}};
  b.Add(PayloadType::CP, false, payload::MarshalCP(payload::CFGType::CFG_REQUEST, ask));
  b.Add(PayloadType::SA, false, payload::MarshalSA(ike::wideESPProposals(Bytes{0, 0, 1, 0})));
  b.Add(PayloadType::TSi, false, payload::MarshalTS(ike::dualStackTS()));
  b.Add(PayloadType::TSr, false, payload::MarshalTS(ike::dualStackTS()));
  b.Add(PayloadType::Notify, false,
        payload::MarshalNotify(payload::ProtocolID{0}, payload::NotifyType{16384}, {}, {}));
  Bytes rest{static_cast<uint8_t>(b.FirstType())};
  rest.insert(rest.end(), b.Bytes().begin(), b.Bytes().end());
  write(dir, "auth_whole", 1 | 8, rest);
  write(dir, "auth_fragments", 1 | 2 | 8, rest);

  auto kp = cryptoutil::MLKEM768KeyFromSeeds(Bytes(32, 7), Bytes(32, 9));
  if (!kp) return 1;
  payload::Builder ke;
  ke.Add(PayloadType::KE, false, payload::MarshalKE(36, kp->encapsulationKey));
  Bytes inter{static_cast<uint8_t>(ke.FirstType())};
  inter.insert(inter.end(), ke.Bytes().begin(), ke.Bytes().end());
  write(dir, "intermediate", 1 | 16, inter);
  return ok ? 0 : 1;
}
