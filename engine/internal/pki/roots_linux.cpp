/*
 * Reads the system's PEM bundle and returns the DER of its CERTIFICATE blocks, failing as a whole
 * when the file is unreadable or malformed.
 */
#include "base/file.h"
#include "engine/internal/pki/der.h"
#include "engine/internal/pki/roots.h"

namespace kestrune::pki {

namespace {
// Debian's bundle of the ca-certificates package.
constexpr const char* kBundle = "/etc/ssl/certs/ca-certificates.crt";
}  // namespace

base::Result<std::vector<std::vector<uint8_t>>> systemRootDERs() {
  auto text = base::ReadFile(kBundle);
  if (!text) return base::Fail(text.error());
  bool bad = false;
  auto blocks = der::pemBlocks({reinterpret_cast<const uint8_t*>(text->data()), text->size()}, bad);
  if (bad || !blocks) return base::Fail(base::Errorf("pki: {}: malformed PEM bundle", kBundle));
  std::vector<std::vector<uint8_t>> out;
  // Blocks with other labels are skipped, so a bundle without certificates gives an empty list,
  // not an error.
  for (der::PemBlock& b : *blocks)
    if (b.label == "CERTIFICATE") out.push_back(std::move(b.data));
  return out;
}

}  // namespace kestrune::pki
