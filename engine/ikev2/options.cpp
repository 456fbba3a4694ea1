#include <charconv>
#include <limits>
#include <mutex>
#include <string_view>

#include "base/printf.h"
#include "engine/client/registry.h"
#include "engine/ikev2/config.h"
#include "engine/ikev2/dial.h"
#include "engine/ikev2/options_internal.h"
#include "engine/ikev2/server.h"
#include "engine/internal/pqpolicy/pqpolicy.h"
#include "engine/internal/vlog/vlog.h"

namespace kestrune::ikev2 {

using client::OptKind;
using client::OptSpec;

std::vector<OptSpec> clientOpts() {
  return {
      {.Key = "gateway", .Help = "VPN server host or IP", .Kind = OptKind::String, .Required = true, .Flag = "server"},
      {.Key = "port",
       .Help = "server IKE port (default 500) \u2014 with -tcp this is the TCP port instead, 4500 unless set",
       .Kind = OptKind::Int,
       .Default = "500"},
      {.Key = "psk", .Help = "pre-shared key", .Kind = OptKind::String, .Secret = true},
      {.Key = "local-id", .Help = "local identity presented to the server", .Kind = OptKind::String, .Required = true,
       .Flag = "id"},
      {.Key = "server-id", .Help = "expected server identity (verified if set)", .Kind = OptKind::String},
      {.Key = "user", .Help = "EAP-MSCHAPv2 username (enables EAP instead of client PSK)", .Kind = OptKind::String},
      {.Key = "password", .Help = "EAP-MSCHAPv2 password", .Kind = OptKind::String, .Secret = true, .Flag = "pass"},
      {.Key = "cert", .Help = "client certificate PEM (enables certificate auth instead of PSK)", .Kind = OptKind::File},
      {.Key = "key", .Help = "client private-key PEM (with cert)", .Kind = OptKind::File, .Secret = true},
      {.Key = "ca", .Help = "CA bundle PEM to verify the server (default system roots)", .Kind = OptKind::File},
      {.Key = "rekey", .Help = "Child SA rekey interval in seconds (0 = default 3600)", .Kind = OptKind::Int,
       .Default = "3600"},
      {.Key = "ike-rekey", .Help = "IKE SA rekey interval in seconds (0 = default 14400)", .Kind = OptKind::Int,
       .Default = "14400"},
      {.Key = "shape", .Help = "per-flow upstream shaping budget in bytes (0 = off)", .Kind = OptKind::Int,
       .Default = "0"},
      {.Key = "post-quantum",
       .Help = "DEPRECATED, use `lumarit connect pq-ikev2`: offer (not require) ML-KEM-768 as an additional key "
               "exchange (RFC 9370)",
       .Kind = OptKind::Bool},
      {.Key = "iptfs", .Help = "enable AGGFRAG aggregation and fragmentation (RFC 9347)", .Kind = OptKind::Bool},
      {.Key = "iptfs-rate", .Help = "constant-rate IP-TFS transmission in bytes/sec; 0 = aggregation only",
       .Kind = OptKind::Int, .Default = "0"},
      {.Key = "tcp", .Help = "carry IKE and ESP over one TCP connection (RFC 8229/9329) instead of UDP",
       .Kind = OptKind::Bool},
      {.Key = "tun", .Help = "TUN interface name (empty = kernel picks)", .Kind = OptKind::String},
  };
}

namespace {

const base::Error ErrSyntax = base::Error::New("invalid syntax");
const base::Error ErrRange = base::Error::New("value out of range");

// A decimal integer with an optional sign and nothing else around it.
base::Result<int64_t> atoi(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Fail(base::Errorf("parsing {}: {}", base::Quote(s), base::wrap(ErrSyntax)));
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail(base::Errorf("parsing {}: {}", base::Quote(s), base::wrap(ErrSyntax)));
  }
  // from_chars takes a minus but no plus; keeping the minus lets the most negative value fit.
  std::string_view text = neg ? s : digits;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail(base::Errorf("parsing {}: {}", base::Quote(s), base::wrap(ErrRange)));
  }
  return v;
}

std::string get(const client::Options& opts, const char* key) {
  auto it = opts.find(key);
  return it == opts.end() ? std::string() : it->second;
}

bool on(const client::Options& opts, const char* key) { return get(opts, key) == "true"; }
bool pqOn(const client::Options& opts, const char* key) { return pqpolicy::Requested(get(opts, key)); }

// "iptfs-rate", "shape": non-negative decimal integers.
base::Error countOpt(const client::Options& opts, const char* key, int64_t& out) {
  std::string v = get(opts, key);
  if (v.empty()) return {};
  auto n = atoi(v);
  if (!n || *n < 0) return base::Error::New(base::Sprintf("bad %s %q", key, v));
  out = *n;
  return {};
}

}  // namespace

base::Error signedOpt(const client::Options& opts, const char* key, int64_t lo, int64_t hi, int64_t& out) {
  std::string v = get(opts, key);
  if (v.empty()) return {};
  auto n = atoi(v);
  if (n && (*n < lo || *n > hi)) n = base::Fail(base::Errorf("parsing {}: {}", base::Quote(v), base::wrap(ErrRange)));
  if (!n) return base::Error::Wrapping(base::Sprintf("bad %s %q: %w", key, v, n.error()), {n.error()});
  out = *n;
  return {};
}

base::Result<Config> configFromOptions(const client::Options& opts, std::shared_ptr<base::Writer> out) {
  base::log::Logger logger = vlog::StructuredText(std::move(out));
  if (pqOn(opts, "post-quantum") && !pqOn(opts, "post-quantum-only")) {
    vlog::New(logger).Warnf(
        "ikev2: -pq is deprecated and will be removed. It OFFERS ML-KEM-768 and silently accepts a classical SA if "
        "the responder declines. Use `lumarit connect pq-ikev2`, which refuses instead.");
  }
  Config cfg;
  cfg.Server = get(opts, "gateway");
  cfg.PSK = get(opts, "psk");
  cfg.LocalID = get(opts, "local-id");
  cfg.ServerID = get(opts, "server-id");
  cfg.EAPUser = get(opts, "user");
  cfg.EAPPassword = get(opts, "password");
  cfg.TUNName = get(opts, "tun");
  cfg.CertFile = get(opts, "cert");
  cfg.KeyFile = get(opts, "key");
  cfg.CAFile = get(opts, "ca");
  cfg.PostQuantum = pqOn(opts, "post-quantum") || pqOn(opts, "post-quantum-only");
  cfg.PostQuantumOnly = pqOn(opts, "post-quantum-only");
  cfg.IPTFS = on(opts, "iptfs");
  cfg.TCP = on(opts, "tcp");

  if (base::Error e = countOpt(opts, "iptfs-rate", cfg.IPTFSRate)) return base::Fail(e);
  if (base::Error e = countOpt(opts, "shape", cfg.Shape)) return base::Fail(e);
  int64_t port = 0, rekey = 0, ikeRekey = 0;
  // Seconds beyond this would overflow the nanosecond count.
  constexpr int64_t maxSeconds = std::numeric_limits<int64_t>::max() / 1000000000;
  if (base::Error e = signedOpt(opts, "port", std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), port)) {
    return base::Fail(e);
  }
  if (base::Error e = signedOpt(opts, "rekey", -maxSeconds, maxSeconds, rekey)) return base::Fail(e);
  if (base::Error e = signedOpt(opts, "ike-rekey", -maxSeconds, maxSeconds, ikeRekey)) return base::Fail(e);
  cfg.Port = static_cast<int>(port);
  cfg.RekeyInterval = std::chrono::seconds(rekey);
  cfg.IKERekeyInterval = std::chrono::seconds(ikeRekey);
  cfg.Logger = logger;
  return cfg;
}

base::Result<Config> parseConfig(const client::Options& opts, std::shared_ptr<base::Writer> out) {
  auto cfg = configFromOptions(opts, std::move(out));
  if (!cfg) return cfg;
  if (base::Error e = validate(*cfg)) return base::Fail(e);
  return cfg;
}

base::Result<std::shared_ptr<client::Dialer>> parseOptions(const client::Options& opts) {
  auto cfg = parseConfig(opts, std::make_shared<base::StdioWriter>(stdout));
  if (!cfg) return base::Fail(cfg.error());
  return std::make_shared<dialer>(std::move(*cfg));
}

base::Result<client::Dialed> dialer::Dial(const base::Context& ctx) { return ikev2::Dial(ctx, cfg_); }

std::vector<OptSpec> pqClientOpts() {
  auto opts = clientOpts();
  std::erase_if(opts, [](const OptSpec& o) { return o.Key == "post-quantum"; });
  return opts;
}

base::Result<std::shared_ptr<client::Dialer>> parsePQOptions(const client::Options& opts) {
  client::Options o = opts;
  o.erase("post-quantum");
  o["post-quantum-only"] = "true";
  return parseOptions(o);
}

void registerIKEv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    client::Register("ikev2", parseOptions);
    client::RegisterClientOpts("ikev2", clientOpts());
    client::Register("pq-ikev2", parsePQOptions);
    client::RegisterClientOpts("pq-ikev2", pqClientOpts());
    client::RegisterServer("ikev2", parseServerOptions);
    client::RegisterServerOpts("ikev2", serverOpts());
  });
}

}  // namespace kestrune::ikev2
