/*
 * Checks a client configuration before it is dialled and turns identity texts into the typed
 * octets that IKE carries. validate runs its rules in a fixed order and returns at the first one
 * broken, so several mistakes still give one message. Its last step passes both identities through
 * parseIdentity, which keeps the identity syntax in one place. parseIdentity tries the explicit
 * prefixes first, then an IP literal, then an '@', and takes what is left as a host name.
 */
#include "engine/ikev2/config.h"

#include <string_view>
#include <utility>

#include "base/netip.h"
#include "base/printf.h"

namespace kestrune::ikev2 {

base::Error validate(const Config& cfg) {
  if (cfg.Server.empty()) return base::Error::New(base::Sprintf("%s is required", "gateway"));
  if (cfg.LocalID.empty()) return base::Error::New(base::Sprintf("%s is required", "local-id"));
  if (!cfg.CertFile.empty() && cfg.KeyFile.empty()) {
    return base::Error::New(base::Sprintf("%s requires %s", "cert", "key"));
  }
  // Only the mode that requires post-quantum clashes with EAP; merely offering it (PostQuantum)
  // together with a user passes.
  if (cfg.PostQuantumOnly && !cfg.EAPUser.empty()) {
    return base::Error::New("pq-ikev2 does not offer EAP-MSCHAPv2; authenticate with a certificate or PSK");
  }
  // An EAP user needs no key when the gateway proves itself with a certificate.
  if (cfg.CertFile.empty() && cfg.PSK.empty() && cfg.EAPUser.empty()) {
    return base::Error::New(base::Sprintf("%s is required unless %s is set", "psk", "cert"));
  }
  if (cfg.IPTFSRate > 0 && !cfg.IPTFS) {
    return base::Error::New(base::Sprintf(
        "%s needs %s: there is no constant-rate transmission without the AGGFRAG data path to carry it",
        "iptfs-rate", "iptfs"));
  }
  // The rule above has already returned for a rate without IPTFS, so a rate of 1 with a shape of 1
  // and IPTFS off reports the missing iptfs, not this conflict.
  if (cfg.IPTFSRate > 0 && cfg.IPTFS && cfg.Shape > 0) {
    return base::Error::New(base::Sprintf(
        "%s and %s cannot both be set: constant-rate transmission already fixes every datagram at one size, so "
        "%s would have nothing to pad",
        "shape", "iptfs-rate", "shape"));
  }
  // Files nothing would read.
  if (!cfg.KeyFile.empty() && cfg.CertFile.empty()) {
    return base::Error::New(base::Sprintf("%s requires %s", "key", "cert"));
  }
  if (!cfg.CAFile.empty() && cfg.CertFile.empty() && cfg.EAPUser.empty()) {
    return base::Error::New(base::Sprintf("%s requires %s", "ca", "cert or user"));
  }
  // Without a user name the password would be dropped and the PSK used instead.
  if (!cfg.EAPPassword.empty() && cfg.EAPUser.empty()) {
    return base::Error::New(base::Sprintf("%s requires %s", "password", "user"));
  }
  for (const auto& [key, text] : {std::pair{"local-id", &cfg.LocalID}, std::pair{"server-id", &cfg.ServerID}}) {
    // Only ServerID can be empty here, meaning any gateway identity; an empty LocalID was refused
    // at the top.
    if (text->empty()) continue;
    auto id = parseIdentity(*text);
    if (!id) return base::Errorf("bad {} {}: {}", key, base::Quote(*text), base::wrap(id.error()));
  }
  return {};
}

namespace {

constexpr std::string_view kFQDN = "fqdn:", kEmail = "email:", kKeyID = "keyid:";

// Two digits make one octet, high half first: "00ff10" gives 00 ff 10. Empty input is an error, so
// a key ID written in hex is never empty.
base::Result<ike::Bytes> hexOctets(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // -1 lies outside 0 to 15, so the caller's sign test catches a bad digit in either half.
    return -1;
  };
  if (hex.empty() || hex.size() % 2 != 0) return base::Fail(base::Error::New("need an even number of hex digits"));
  ike::Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail(base::Error::New("not a hex digit"));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

ike::Identity typed(payload::IDType t, std::string_view data) {
  return ike::Identity{static_cast<uint8_t>(t), ike::Bytes(data.begin(), data.end())};
}

}  // namespace

base::Result<ike::Identity> parseIdentity(const std::string& text) {
  std::string_view s = text;
  if (s.starts_with(kFQDN)) {
    s.remove_prefix(kFQDN.size());
    if (s.empty()) return base::Fail(base::Error::New("empty name after fqdn:"));
    return typed(payload::IDType::ID_FQDN, s);
  }
  if (s.starts_with(kEmail)) {
    s.remove_prefix(kEmail.size());
    if (s.empty()) return base::Fail(base::Error::New("empty address after email:"));
    return typed(payload::IDType::ID_RFC822_ADDR, s);
  }
  if (s.starts_with(kKeyID)) {
    s.remove_prefix(kKeyID.size());
    if (s.empty()) return base::Fail(base::Error::New("empty key ID after keyid:"));
    // A leading '#' selects hex, so a key ID whose own text begins with '#' has to be spelled in
    // hex, starting with 23.
    if (!s.starts_with('#')) return typed(payload::IDType::ID_KEY_ID, s);
    auto octets = hexOctets(s.substr(1));
    if (!octets) return base::Fail(base::Errorf("key ID {}: {}", base::Quote(s), base::wrap(octets.error())));
    return ike::Identity{static_cast<uint8_t>(payload::IDType::ID_KEY_ID), std::move(*octets)};
  }
  if (auto ip = base::IPAddr::Parse(text)) return ike::IPIdentity(*ip);
  // RFC 7296 section 3.5: user@domain is an ID_RFC822_ADDR, and gateways compare the type.
  if (s.find('@') != std::string_view::npos) return typed(payload::IDType::ID_RFC822_ADDR, s);
  // Empty text also ends here as an empty ID_FQDN without an error; a caller that minds must test
  // for it first, as validate does.
  return typed(payload::IDType::ID_FQDN, s);
}

}  // namespace kestrune::ikev2
