// What a caller dials with, its checks, and the "ikev2" variant's options.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "engine/client/client.h"
#include "engine/client/opt_spec.h"
#include "engine/dataplane/tun.h"
#include "engine/internal/ikev2/ike/client.h"

namespace kestrune::ikev2 {

struct Config {
  std::string Server;  // gateway host name or IP literal; required
  int Port = 0;        // IKE UDP port of the first exchange, 0 = 500; with TCP the TCP port, 0 = 4500
  base::Secret PSK;    // required unless CertFile is set
  std::string LocalID;   // required
  std::string ServerID;  // empty: any
  std::string EAPUser;               // a user selects EAP-MSCHAPv2
  base::Secret EAPPassword;
  std::string CertFile, KeyFile;     // PEM client certificate and private key
  std::string CAFile;                // PEM trust anchors of the gateway's certificate; read with CertFile or EAPUser
  std::string TUNName;
  bool PostQuantum = false;      // offer ML-KEM-768
  bool PostQuantumOnly = false;  // offer and require it
  bool IPTFS = false;
  int64_t IPTFSRate = 0;  // bytes per second, 0 = none
  std::chrono::nanoseconds RekeyInterval{0};     // Child SA; 0 = 1 hour, negative = never
  std::chrono::nanoseconds IKERekeyInterval{0};  // IKE SA; 0 = 4 hours, negative = never
  bool TCP = false;
  int64_t Shape = 0;  // per-flow upstream shaping budget in bytes, 0 = off
  std::optional<base::log::Logger> Logger;  // none: discard
  // Internal knobs (no option sets them; tests shorten them):
  // a liveness check when nothing came from the gateway for this long; 0 = 30 s, negative = never
  std::chrono::nanoseconds LivenessInterval{0};
  // how long that check with its resends may take before the gateway counts as gone; 0 = 15 s
  std::chrono::nanoseconds LivenessTimeout{0};
  // first resend of any request; doubles after each; 0 = 500 ms
  std::chrono::milliseconds RetransmitBase{0};
  // opens the tunnel adapter with a name and MTU; empty = dataplane::OpenTUN (a host
  // whose adapter driver is not the system's, such as a test's stand-in, sets it)
  std::function<base::Result<std::unique_ptr<dataplane::TUN>>(std::string_view name, int mtu)> OpenTUN;
};

// The first rule the configuration breaks, or no error; identities that do not parse are
// refused too.
base::Error validate(const Config& cfg);

// An identity text as the gateway should see it:
//   fqdn:NAME     ID_FQDN          email:ADDR   ID_RFC822_ADDR
//   keyid:TEXT    ID_KEY_ID with the text's octets, keyid:#HEX with those octets
//   an IP literal ID_IPV4_ADDR or ID_IPV6_ADDR
//   user@domain   ID_RFC822_ADDR   anything else ID_FQDN
// Fails only on an empty value after a prefix or bad hex after keyid:#.
base::Result<ike::Identity> parseIdentity(const std::string& text);

// The client options of "ikev2", in the order they are listed.
std::vector<client::OptSpec> clientOpts();

// Option texts copied into a configuration, numbers parsed, nothing else checked;
// warnings and the configuration's logger go to out.
base::Result<Config> configFromOptions(const client::Options& opts, std::shared_ptr<base::Writer> out);
// configFromOptions, then validate.
base::Result<Config> parseConfig(const client::Options& opts, std::shared_ptr<base::Writer> out);
// The "ikev2" ParseFunc: parseConfig onto standard output, as the variant's dialer.
base::Result<std::shared_ptr<client::Dialer>> parseOptions(const client::Options& opts);

// "pq-ikev2": the options of "ikev2" less "post-quantum", parsed as "ikev2" with
// "post-quantum-only" on (ML-KEM-768 offered and required).
std::vector<client::OptSpec> pqClientOpts();
base::Result<std::shared_ptr<client::Dialer>> parsePQOptions(const client::Options& opts);

// The dialer parseOptions returns: dials its configuration.
class dialer final : public client::Dialer {
 public:
  explicit dialer(Config cfg) : cfg_(std::move(cfg)) {}
  base::Result<client::Dialed> Dial(const base::Context& ctx) override;
  const Config& config() const { return cfg_; }

 private:
  Config cfg_;
};

// Registers "ikev2" with parseOptions and clientOpts(), "pq-ikev2" with parsePQOptions
// and pqClientOpts(), and the server half of "ikev2" with
// parseServerOptions and serverOpts() (server.h). Hosts call it once at start-up
// (a static initialiser in a static library may never be linked); later calls do nothing.
void registerIKEv2();

}  // namespace kestrune::ikev2
