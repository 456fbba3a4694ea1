// The resolver file's backup as a later run reads it back after a crash. A backup that
// decodes says exactly what its members say (the pid as written, the kind one of the three,
// the content the octets its hex spells), and writing it again gives a text that decodes
// to the same backup. A text built from the input's own octets must round-trip as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/dataplane/resolv_conf_linux.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune::dataplane;

namespace {

void roundTrip(const ResolvBackup& b) {
  auto again = decodeResolvBackup(encodeResolvBackup(b));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto b = decodeResolvBackup(text)) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    FUZZ_CHECK(j.is_object());
    FUZZ_CHECK(j["pid"].is_number_integer());
    // The pid names a process: a number that is not one must not name another.
    if (j["pid"].is_number_unsigned()) {
      FUZZ_CHECK(static_cast<uint64_t>(b->pid) == j["pid"].get<uint64_t>());
    } else {
      FUZZ_CHECK(static_cast<int64_t>(b->pid) == j["pid"].get<int64_t>());
    }
    FUZZ_CHECK(b->pid > 0);
    FUZZ_CHECK(b->kind == ResolvBackup::absent || b->kind == ResolvBackup::regular ||
               b->kind == ResolvBackup::symlink);
    FUZZ_CHECK(b->content.size() * 2 == j["content"].get<std::string>().size());
    FUZZ_CHECK((b->mode & ~07777u) == 0);
    roundTrip(*b);
  }
  // The input's octets as the saved file and link, and its first octets as the rest.
  if (size >= 3) {
    ResolvBackup b;
    b.kind = static_cast<ResolvBackup::Kind>(data[0] % 3);
    b.mode = static_cast<mode_t>((data[1] << 8 | data[2]) & 07777);
    size_t split = size > 3 ? data[3] % (size - 3) : 0;
    b.link = std::string(text.substr(3, split));
    b.content = std::string(text.substr(3 + split));
    b.pid = static_cast<pid_t>(1 + (data[1] << 16 | data[2] << 8 | data[0]));
    roundTrip(b);
  }
  return 0;
}
