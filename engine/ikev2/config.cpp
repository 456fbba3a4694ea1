#include "engine/ikev2/config.h"

#include "base/netip.h"
#include "base/printf.h"

namespace kestrune::ikev2 {

base::Error validate(const Config& cfg) {
  if (cfg.Server.empty()) return base::Error::New(base::Sprintf("%s is required", "gateway"));
  if (cfg.LocalID.empty()) return base::Error::New(base::Sprintf("%s is required", "local-id"));
  if (!cfg.CertFile.empty() && cfg.KeyFile.empty()) {
    return base::Error::New(base::Sprintf("%s requires %s", "cert", "key"));
  }
  if (cfg.PostQuantumOnly && !cfg.EAPUser.empty()) {
    return base::Error::New("pq-ikev2 does not offer EAP-MSCHAPv2; authenticate with a certificate or PSK");
  }
  if (cfg.CertFile.empty() && cfg.PSK.empty()) {
    return base::Error::New(base::Sprintf("%s is required unless %s is set", "psk", "cert"));
  }
  if (cfg.IPTFSRate > 0 && !cfg.IPTFS) {
    return base::Error::New(base::Sprintf(
        "%s needs %s: there is no constant-rate transmission without the AGGFRAG data path to carry it",
        "iptfs-rate", "iptfs"));
  }
  if (cfg.IPTFSRate > 0 && cfg.IPTFS && cfg.Shape > 0) {
    return base::Error::New(base::Sprintf(
        "%s and %s cannot both be set: constant-rate transmission already fixes every datagram at one size, so "
        "%s would have nothing to pad",
        "shape", "iptfs-rate", "shape"));
  }
  return {};
}

ike::Identity parseIdentity(const std::string& text) {
  if (auto ip = base::IPAddr::Parse(text)) return ike::IPIdentity(*ip);
  return ike::Identity{static_cast<uint8_t>(payload::IDType::ID_FQDN), ike::Bytes(text.begin(), text.end())};
}

}  // namespace kestrune::ikev2
