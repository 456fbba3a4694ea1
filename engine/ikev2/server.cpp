#include "engine/ikev2/server.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <utility>

#include "base/file.h"
#include "base/printf.h"
#include "base/private_file.h"
#include "base/run_cmd.h"
#include "engine/ikev2/config.h"
#include "engine/ikev2/options_internal.h"
#include "engine/internal/pqpolicy/pqpolicy.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::ikev2 {

using client::OptKind;
using client::OptSpec;
using payload::Proposal;
using payload::ProtocolID;
using payload::Transform;
using payload::TransformType;

std::vector<OptSpec> serverOpts() {
  return {
      {.Key = "listen", .Help = "local address to listen on (empty = every IPv4 address, :: = every IPv4 and IPv6 one)", .Kind = OptKind::String},
      {.Key = "port", .Help = "IKE UDP port", .Kind = OptKind::Int, .Default = "500"},
      {.Key = "natt-port", .Help = "UDP port of NAT traversal: IKE and ESP in UDP after a peer floats",
       .Kind = OptKind::Int, .Default = "4500"},
      {.Key = "tcp", .Help = "also accept IKE and ESP over TCP (RFC 8229) on the natt-port number", .Kind = OptKind::Bool},
      {.Key = "local-id", .Help = "identity this gateway presents to peers (fqdn:, email:, keyid: or an IP)",
       .Kind = OptKind::String, .Required = true, .Flag = "id"},
      {.Key = "psk",
       .Help = "pre-shared keys: one line = one key for every peer, else lines \"IDENTITY : KEY\" (\"*\" = any "
               "other peer; '#' starts a comment line)",
       .Kind = OptKind::String,
       .Secret = true},
      {.Key = "eap-users",
       .Help = "EAP-MSCHAPv2 users for peers that send no AUTH: lines \"NAME : NT-HASH\" (32 hex digits, MD4 of the "
               "UTF-16LE password; '#' starts a comment line); the file must be root's and readable by root alone",
       .Kind = OptKind::File},
      {.Key = "cert",
       .Help = "gateway certificate PEM (leaf first, then intermediates): sent to peers that authenticate with a "
               "certificate, and before EAP",
       .Kind = OptKind::File},
      {.Key = "key", .Help = "gateway private-key PEM (with cert)", .Kind = OptKind::File, .Secret = true},
      {.Key = "ca", .Help = "CA bundle PEM that peers' certificates must chain to (peers with certificates are refused without)",
       .Kind = OptKind::File},
      {.Key = "pool", .Help = "IPv4 pool for peers' inner addresses (CIDR; its first host is the gateway's; none = no IPv4)",
       .Kind = OptKind::String, .Default = std::string(kDefaultPool4)},
      {.Key = "pool6", .Help = "IPv6 pool for peers' inner addresses (CIDR; its first host is the gateway's; empty = no IPv6)",
       .Kind = OptKind::String},
      {.Key = "dns", .Help = "DNS servers handed to peers, comma-separated IP addresses", .Kind = OptKind::String},
      {.Key = "subnets",
       .Help = "networks peers reach through the gateway, comma-separated CIDRs (empty = every address)",
       .Kind = OptKind::String},
      {.Key = "ike-proposals",
       .Help = "IKE proposals in preference order, comma-separated, each like aes256gcm16-prfsha384-ecp384 "
               "(empty = built-in list)",
       .Kind = OptKind::String},
      {.Key = "esp-proposals",
       .Help = "ESP proposals in preference order, comma-separated, each like aes256gcm16 or aes128-sha256 "
               "(empty = built-in list)",
       .Kind = OptKind::String},
      {.Key = "max-half-open", .Help = "half-open IKE SAs allowed at once; further IKE_SA_INIT requests are dropped",
       .Kind = OptKind::Int, .Default = "1024"},
      {.Key = "max-half-open-per-source", .Help = "half-open IKE SAs allowed from one source address",
       .Kind = OptKind::Int, .Default = "32"},
      {.Key = "cookie-threshold", .Help = "half-open IKE SAs from which peers must return a COOKIE (0 = always)",
       .Kind = OptKind::Int, .Default = "64"},
      {.Key = "rekey", .Help = "Child SA rekey interval in seconds (0 = default 3600, negative = never)",
       .Kind = OptKind::Int, .Default = "3600"},
      {.Key = "ike-rekey", .Help = "IKE SA rekey interval in seconds (0 = default 14400, negative = never)",
       .Kind = OptKind::Int, .Default = "14400"},
      {.Key = "liveness", .Help = "seconds of silence from a peer before a liveness check (0 = default 30, negative = never)",
       .Kind = OptKind::Int, .Default = "30"},
      {.Key = "liveness-timeout", .Help = "seconds a liveness check may take before the peer counts as gone (0 = default 15)",
       .Kind = OptKind::Int, .Default = "15"},
      {.Key = "iptfs", .Help = "accept AGGFRAG aggregation and fragmentation (RFC 9347) from peers that ask for it",
       .Kind = OptKind::Bool},
      {.Key = "iptfs-rate", .Help = "constant-rate IP-TFS transmission towards each such peer in bytes/sec; 0 = aggregation only",
       .Kind = OptKind::Int, .Default = "0"},
      {.Key = "shape", .Help = "per-flow shaping budget in bytes towards peers: each flow's first bytes are padded to "
                              "full size (0 = off)",
       .Kind = OptKind::Int, .Default = "0"},
      {.Key = "post-quantum",
       .Help = "accept ML-KEM-768 as an additional key exchange (RFC 9370, in IKE_INTERMEDIATE) from peers that "
               "offer it",
       .Kind = OptKind::Bool},
      {.Key = "tun", .Help = "TUN interface name", .Kind = OptKind::String, .Default = std::string(kDefaultGatewayTUN)},
  };
}

// ---- Proposals. ----

namespace {

bool isAEAD(uint16_t encr) {
  return encr == transform::kENCR_AES_GCM_16 || encr == transform::kENCR_CHACHA20_POLY1305;
}

struct Algorithm {
  std::string_view name;
  Transform t;
};

const Algorithm kAlgorithms[] = {
    {"aes128", {TransformType::ENCR, transform::kENCR_AES_CBC, 128}},
    {"aes192", {TransformType::ENCR, transform::kENCR_AES_CBC, 192}},
    {"aes256", {TransformType::ENCR, transform::kENCR_AES_CBC, 256}},
    {"aes128gcm16", {TransformType::ENCR, transform::kENCR_AES_GCM_16, 128}},
    {"aes192gcm16", {TransformType::ENCR, transform::kENCR_AES_GCM_16, 192}},
    {"aes256gcm16", {TransformType::ENCR, transform::kENCR_AES_GCM_16, 256}},
    {"aes128gcm", {TransformType::ENCR, transform::kENCR_AES_GCM_16, 128}},
    {"aes192gcm", {TransformType::ENCR, transform::kENCR_AES_GCM_16, 192}},
    {"aes256gcm", {TransformType::ENCR, transform::kENCR_AES_GCM_16, 256}},
    {"chacha20poly1305", {TransformType::ENCR, transform::kENCR_CHACHA20_POLY1305, 0}},
    {"prfsha1", {TransformType::PRF, transform::kPRF_HMAC_SHA1, 0}},
    {"prfsha256", {TransformType::PRF, transform::kPRF_HMAC_SHA2_256, 0}},
    {"prfsha384", {TransformType::PRF, transform::kPRF_HMAC_SHA2_384, 0}},
    {"prfsha512", {TransformType::PRF, transform::kPRF_HMAC_SHA2_512, 0}},
    {"sha1", {TransformType::INTEG, transform::kAUTH_HMAC_SHA1_96, 0}},
    {"sha256", {TransformType::INTEG, transform::kAUTH_HMAC_SHA2_256_128, 0}},
    {"sha384", {TransformType::INTEG, transform::kAUTH_HMAC_SHA2_384_192, 0}},
    {"sha512", {TransformType::INTEG, transform::kAUTH_HMAC_SHA2_512_256, 0}},
    {"modp2048", {TransformType::DH, transform::kMODP2048, 0}},
    {"modp3072", {TransformType::DH, transform::kMODP3072, 0}},
    {"modp4096", {TransformType::DH, transform::kMODP4096, 0}},
    {"ecp256", {TransformType::DH, transform::kECP256, 0}},
    {"ecp384", {TransformType::DH, transform::kECP384, 0}},
    {"ecp521", {TransformType::DH, transform::kECP521, 0}},
    {"curve25519", {TransformType::DH, transform::kCurve25519, 0}},
    {"x25519", {TransformType::DH, transform::kCurve25519, 0}},
    {"noesn", {TransformType::ESN, 0, 0}},
};

// The PRF an integrity algorithm stands for when an IKE proposal names no PRF.
uint16_t prfOfInteg(uint16_t integ) {
  switch (integ) {
    case transform::kAUTH_HMAC_SHA1_96: return transform::kPRF_HMAC_SHA1;
    case transform::kAUTH_HMAC_SHA2_256_128: return transform::kPRF_HMAC_SHA2_256;
    case transform::kAUTH_HMAC_SHA2_384_192: return transform::kPRF_HMAC_SHA2_384;
    case transform::kAUTH_HMAC_SHA2_512_256: return transform::kPRF_HMAC_SHA2_512;
  }
  return 0;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(base::trimSpace(s.substr(0, i)));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One proposal's text: its transforms in wire order (ENCR, PRF, INTEG, DH, ESN), each
// type's algorithms in the order written.
base::Result<Proposal> parseProposal(std::string_view text, ProtocolID proto) {
  const bool ike = proto == ProtocolID::IKE;
  if (text.empty()) return base::Fail(base::Error::New("empty proposal"));
  std::map<TransformType, std::vector<Transform>> byType;
  for (std::string_view raw : split(text, '-')) {
    std::string name = lower(raw);
    const Algorithm* a = nullptr;
    for (const Algorithm& x : kAlgorithms) {
      if (x.name == name) a = &x;
    }
    if (!a) return base::Fail(base::Errorf("unknown algorithm {}", base::Quote(raw)));
    if (ike && a->t.Type == TransformType::ESN) {
      return base::Fail(base::Errorf("{} has no place in an IKE proposal", name));
    }
    if (!ike && a->t.Type == TransformType::PRF) {
      return base::Fail(base::Errorf("{} has no place in an ESP proposal", name));
    }
    if (!ike && a->t.Type == TransformType::DH) {
      return base::Fail(base::Errorf("{}: a key exchange in ESP proposals is not supported", name));
    }
    auto& list = byType[a->t.Type];
    if (std::find(list.begin(), list.end(), a->t) != list.end()) {
      return base::Fail(base::Errorf("{} given twice", base::Quote(raw)));
    }
    list.push_back(a->t);
  }

  const auto& encr = byType[TransformType::ENCR];
  if (encr.empty()) return base::Fail(base::Error::New("no encryption algorithm"));
  size_t aead = std::count_if(encr.begin(), encr.end(), [](const Transform& t) { return isAEAD(t.ID); });
  if (aead != 0 && aead != encr.size()) {
    return base::Fail(base::Error::New("mixes AEAD and non-AEAD encryption"));
  }
  auto& integ = byType[TransformType::INTEG];
  if (aead && !integ.empty()) return base::Fail(base::Error::New("an AEAD cipher takes no integrity algorithm"));
  if (!aead && integ.empty()) return base::Fail(base::Error::New("a CBC cipher needs an integrity algorithm"));
  if (ike) {
    auto& prf = byType[TransformType::PRF];
    if (prf.empty()) {
      if (integ.empty()) return base::Fail(base::Error::New("no PRF (name one, such as prfsha256)"));
      for (const Transform& t : integ) prf.push_back({TransformType::PRF, prfOfInteg(t.ID), 0});
    }
    if (byType[TransformType::DH].empty()) {
      return base::Fail(base::Error::New("no key exchange group (name one, such as ecp256)"));
    }
  } else {
    auto& esn = byType[TransformType::ESN];
    if (esn.empty()) esn.push_back({TransformType::ESN, 0, 0});
  }

  Proposal p;
  p.Protocol = proto;
  for (auto type : {TransformType::ENCR, TransformType::PRF, TransformType::INTEG, TransformType::DH,
                    TransformType::ESN}) {
    for (const Transform& t : byType[type]) p.Transforms.push_back(t);
  }
  return p;
}

base::Result<std::vector<Proposal>> parseProposals(std::string_view text, ProtocolID proto) {
  std::vector<Proposal> out;
  auto items = split(text, ',');
  if (items.size() > 255) return base::Fail(base::Error::New("more than 255 proposals"));
  for (size_t i = 0; i < items.size(); i++) {
    auto p = parseProposal(items[i], proto);
    if (!p) return base::Fail(base::Errorf("proposal {}: {}", i + 1, base::wrap(p.error())));
    p->Num = static_cast<uint8_t>(i + 1);
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace

base::Result<std::vector<Proposal>> parseIKEProposals(std::string_view text) {
  return parseProposals(text, ProtocolID::IKE);
}

base::Result<std::vector<Proposal>> parseESPProposals(std::string_view text) {
  return parseProposals(text, ProtocolID::ESP);
}

// ---- Pre-shared keys. ----

base::Result<responder::PSKLookup> parsePSKTable(std::string_view text) {
  while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  if (text.empty()) return base::Fail(base::Error::New("no key"));
  constexpr std::string_view kSep = " : ";
  if (text.find('\n') == std::string_view::npos && text.find(kSep) == std::string_view::npos) {
    auto key = std::make_shared<const base::Secret>(text);
    return responder::PSKLookup([key](const ike::Identity&) { return std::optional<base::Secret>(key->Clone()); });
  }

  struct Table {
    std::vector<std::pair<ike::Identity, base::Secret>> keys;
    std::optional<base::Secret> other;
  };
  auto table = std::make_shared<Table>();
  int lineNo = 0;
  for (std::string_view rest = text; !rest.empty();) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    lineNo++;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Keys are taken as written, spaces and all; only the identity is trimmed.
    if (base::trimSpace(line).empty() || base::trimSpace(line).starts_with('#')) continue;
    size_t sep = line.find(kSep);
    if (sep == std::string_view::npos) {
      return base::Fail(base::Errorf("line {}: not of the form \"IDENTITY : KEY\"", lineNo));
    }
    std::string_view idText = base::trimSpace(line.substr(0, sep));
    std::string_view key = line.substr(sep + kSep.size());
    if (idText.empty()) return base::Fail(base::Errorf("line {}: no identity", lineNo));
    if (key.empty()) return base::Fail(base::Errorf("line {}: no key", lineNo));
    base::Secret keyBytes(key);
    if (idText == "*") {
      if (table->other) return base::Fail(base::Errorf("line {}: a second \"*\" line", lineNo));
      table->other = std::move(keyBytes);
      continue;
    }
    auto id = parseIdentity(std::string(idText));
    if (!id) return base::Fail(base::Errorf("line {}: identity {}: {}", lineNo, base::Quote(idText), base::wrap(id.error())));
    for (const auto& [have, unused] : table->keys) {
      if (have == *id) return base::Fail(base::Errorf("line {}: identity {} given twice", lineNo, base::Quote(idText)));
    }
    table->keys.emplace_back(std::move(*id), std::move(keyBytes));
  }
  if (table->keys.empty() && !table->other) return base::Fail(base::Error::New("no key"));
  return responder::PSKLookup([table](const ike::Identity& peer) -> std::optional<base::Secret> {
    for (const auto& [id, key] : table->keys) {
      if (id == peer) return key.Clone();
    }
    if (table->other) return table->other->Clone();
    return std::nullopt;
  });
}

// ---- The whole table. ----

namespace {

std::string optText(const client::Options& opts, const char* key) {
  auto it = opts.find(key);
  return it == opts.end() ? std::string() : it->second;
}

base::Error bad(const char* key, const std::string& text, const base::Error& why) {
  return base::Errorf("bad {} {}: {}", key, base::Quote(text), base::wrap(why));
}

// "pool", "pool6": a prefix of the family, without host bits, with room for the gateway's
// own address and at least one peer.
base::Result<std::optional<base::Prefix>> poolOpt(const client::Options& opts, const char* key, bool v6,
                                                  std::string_view def) {
  std::string text = opts.contains(key) ? optText(opts, key) : std::string(def);
  if (text.empty() || text == "none") return std::optional<base::Prefix>();
  auto p = base::Prefix::Parse(text);
  if (!p) return base::Fail(bad(key, text, p.error()));
  if (p->Addr().Is6() != v6) {
    return base::Fail(bad(key, text, base::Error::New(v6 ? "not an IPv6 prefix" : "not an IPv4 prefix")));
  }
  if (p->Masked() != *p) {
    return base::Fail(bad(key, text, base::Errorf("host bits are set; the network is {}", p->Masked().String())));
  }
  if (p->Bits() > p->Addr().BitLen() - 2) {
    return base::Fail(bad(key, text, base::Error::New("too small for the gateway and a peer")));
  }
  return std::optional<base::Prefix>(*p);
}

// "rekey", "ike-rekey", "liveness", "liveness-timeout": seconds; 0 keeps the default,
// a negative value means never where allowNever.
base::Error secondsOpt(const client::Options& opts, const char* key, bool allowNever, std::chrono::nanoseconds& out) {
  constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  int64_t n = 0;
  if (base::Error e = signedOpt(opts, key, allowNever ? -maxSeconds : 0, maxSeconds, n)) return e;
  if (n < 0) out = std::chrono::nanoseconds(-1);
  if (n > 0) out = std::chrono::seconds(n);
  return {};
}

}  // namespace

base::Result<eap::HashLookup> readUserFile(const std::string& path) {
  auto text = base::ReadPrivateFile(path, base::PrivateOwner::Root);
  if (!text) return base::Fail(text.error());
  auto users = eap::ParseUserFile(text->str());
  if (!users) return base::Fail(users.error());
  auto table = std::make_shared<const std::map<std::string, base::Secret, std::less<>>>(std::move(*users));
  return eap::HashLookup([table](std::string_view user) -> std::optional<base::Secret> {
    auto it = table->find(user);
    if (it == table->end()) return std::nullopt;
    return it->second.Clone();
  });
}

base::Result<ServerConfig> serverConfigFromOptions(const client::Options& opts, std::shared_ptr<base::Writer> out) {
  ServerConfig sc;
  responder::Config& cfg = sc.Responder;

  if (std::string listen = optText(opts, "listen"); !listen.empty()) {
    auto a = base::IPAddr::Parse(listen);
    if (!a) return base::Fail(bad("listen", listen, a.error()));
    cfg.ListenAddr = *a;
  }
  int64_t port = cfg.IKEPort, nattPort = cfg.NATTPort;
  if (base::Error e = signedOpt(opts, "port", 0, 65535, port)) return base::Fail(e);
  if (base::Error e = signedOpt(opts, "natt-port", 0, 65535, nattPort)) return base::Fail(e);
  if (port != 0 && port == nattPort) {
    return base::Fail(base::Errorf("port and natt-port must differ (both {})", port));
  }
  cfg.IKEPort = static_cast<int>(port);
  cfg.NATTPort = static_cast<int>(nattPort);
  cfg.TCP = optText(opts, "tcp") == "true";

  std::string localID = optText(opts, "local-id");
  if (localID.empty()) return base::Fail(base::Error::New("local-id is required"));
  auto id = parseIdentity(localID);
  if (!id) return base::Fail(bad("local-id", localID, id.error()));
  cfg.LocalID = std::move(*id);

  // The key never appears in a message, only what is wrong with it.
  std::string certFile = optText(opts, "cert"), keyFile = optText(opts, "key"), caFile = optText(opts, "ca");
  if (optText(opts, "psk").empty() && certFile.empty()) {
    return base::Fail(base::Error::New("psk is required unless cert is set"));
  }
  if (!optText(opts, "psk").empty()) {
    auto psk = parsePSKTable(optText(opts, "psk"));
    if (!psk) return base::Fail(base::Errorf("bad psk: {}", base::wrap(psk.error())));
    cfg.PSKFor = std::move(*psk);
  }
  if (!certFile.empty() && keyFile.empty()) return base::Fail(base::Error::New("cert requires key"));
  if (!keyFile.empty() && certFile.empty()) return base::Fail(base::Error::New("key requires cert"));
  if (!certFile.empty()) {
    auto kp = ike::LoadCertKeyPair(certFile, keyFile);
    if (!kp) return base::Fail(bad("cert", certFile, kp.error()));
    auto cred = ike::credentialFromTLS(*kp);
    if (!cred) return base::Fail(bad("cert", certFile, cred.error()));
    cfg.Cert = std::move(*cred);
  }
  if (!caFile.empty()) {
    auto roots = ike::LoadCAFile(caFile);
    if (!roots) return base::Fail(bad("ca", caFile, roots.error()));
    cfg.PeerCAs = std::move(*roots);
  }

  if (std::string path = optText(opts, "eap-users"); !path.empty()) {
    auto users = readUserFile(path);
    if (!users) return base::Fail(bad("eap-users", path, users.error()));
    cfg.EAPHashFor = std::move(*users);
  }

  auto pool4 = poolOpt(opts, "pool", false, kDefaultPool4);
  if (!pool4) return base::Fail(pool4.error());
  auto pool6 = poolOpt(opts, "pool6", true, "");
  if (!pool6) return base::Fail(pool6.error());
  if (!*pool4 && !*pool6) return base::Fail(base::Error::New("no address pool: set pool or pool6"));
  cfg.Pool4 = *pool4;
  cfg.Pool6 = *pool6;

  if (std::string dns = optText(opts, "dns"); !dns.empty()) {
    for (std::string_view item : split(dns, ',')) {
      auto a = base::IPAddr::Parse(item);
      if (!a) return base::Fail(bad("dns", dns, base::Errorf("{}: {}", base::Quote(item), base::wrap(a.error()))));
      if (std::find(cfg.DNS.begin(), cfg.DNS.end(), *a) == cfg.DNS.end()) cfg.DNS.push_back(*a);
    }
  }

  if (std::string nets = optText(opts, "subnets"); !nets.empty()) {
    for (std::string_view item : split(nets, ',')) {
      auto p = base::Prefix::Parse(item);
      if (!p) return base::Fail(bad("subnets", nets, base::Errorf("{}: {}", base::Quote(item), base::wrap(p.error()))));
      if (p->Masked() != *p) {
        return base::Fail(bad("subnets", nets, base::Errorf("{}: host bits are set", base::Quote(item))));
      }
      cfg.LocalSubnets.push_back(*p);
    }
  }

  if (std::string text = optText(opts, "ike-proposals"); !text.empty()) {
    auto p = parseIKEProposals(text);
    if (!p) return base::Fail(bad("ike-proposals", text, p.error()));
    cfg.IKEProposals = std::move(*p);
  }
  if (std::string text = optText(opts, "esp-proposals"); !text.empty()) {
    auto p = parseESPProposals(text);
    if (!p) return base::Fail(bad("esp-proposals", text, p.error()));
    cfg.ESPProposals = std::move(*p);
  }

  int64_t maxHalfOpen = cfg.MaxHalfOpen, perSource = cfg.MaxHalfOpenPerSource, cookies = cfg.CookieThreshold;
  constexpr int64_t maxInt = std::numeric_limits<int>::max();
  if (base::Error e = signedOpt(opts, "max-half-open", 1, maxInt, maxHalfOpen)) return base::Fail(e);
  if (base::Error e = signedOpt(opts, "max-half-open-per-source", 1, maxInt, perSource)) return base::Fail(e);
  if (base::Error e = signedOpt(opts, "cookie-threshold", 0, maxInt, cookies)) return base::Fail(e);
  cfg.MaxHalfOpen = static_cast<int>(maxHalfOpen);
  cfg.MaxHalfOpenPerSource = static_cast<int>(perSource);
  cfg.CookieThreshold = static_cast<int>(cookies);

  if (base::Error e = secondsOpt(opts, "rekey", true, cfg.RekeyInterval)) return base::Fail(e);
  if (base::Error e = secondsOpt(opts, "ike-rekey", true, cfg.IKERekeyInterval)) return base::Fail(e);
  if (base::Error e = secondsOpt(opts, "liveness", true, cfg.LivenessInterval)) return base::Fail(e);
  if (base::Error e = secondsOpt(opts, "liveness-timeout", false, cfg.LivenessTimeout)) return base::Fail(e);

  cfg.PostQuantum = pqpolicy::Requested(optText(opts, "post-quantum"));
  cfg.AggFrag = optText(opts, "iptfs") == "true";
  if (base::Error e = signedOpt(opts, "iptfs-rate", 0, std::numeric_limits<int64_t>::max(), cfg.AggFragRate)) {
    return base::Fail(e);
  }
  if (cfg.AggFragRate > 0 && !cfg.AggFrag) {
    return base::Fail(base::Error::New(base::Sprintf(
        "%s needs %s: there is no constant-rate transmission without the AGGFRAG data path to carry it", "iptfs-rate",
        "iptfs")));
  }
  if (base::Error e = signedOpt(opts, "shape", 0, std::numeric_limits<int64_t>::max(), cfg.Shape)) return base::Fail(e);
  if (cfg.Shape > 0 && cfg.AggFragRate > 0) {
    return base::Fail(base::Error::New(base::Sprintf(
        "%s and %s cannot both be set: constant-rate transmission already fixes every datagram at one size, so "
        "%s would have nothing to pad",
        "shape", "iptfs-rate", "shape")));
  }

  if (opts.contains("tun")) sc.TUNName = optText(opts, "tun");
  if (sc.TUNName.empty()) return base::Fail(base::Error::New("tun must name an interface"));

  cfg.Logger = vlog::Text(std::move(out));
  return sc;
}

}  // namespace kestrune::ikev2
