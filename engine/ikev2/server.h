// The server half of the "ikev2" variant: its option table, the parsing of those options
// into what the responder serves with, and the server object a host runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/netip.h"
#include "engine/client/client.h"
#include "engine/client/opt_spec.h"
#include "engine/client/peer.h"
#include "engine/ikev2/gateway_host.h"
#include "engine/internal/ikev2/responder/config.h"
#include "engine/internal/ikev2/responder/responder.h"

namespace kestrune::ikev2 {

// The adapter a gateway serves on when no name is given.
inline constexpr std::string_view kDefaultGatewayTUN = "kestrune-gw0";
// The IPv4 pool handed out when none is given.
inline constexpr std::string_view kDefaultPool4 = "10.10.0.0/24";

struct ServerConfig {
  responder::Config Responder;
  std::string TUNName{kDefaultGatewayTUN};
};

// The "eap-users" file: read only when it is root's and private (base::ReadPrivateFile),
// then eap::ParseUserFile.
base::Result<eap::HashLookup> readUserFile(const std::string& path);

// The server options of "ikev2", in the order they are listed.
std::vector<client::OptSpec> serverOpts();

// Proposal lists as text, in preference order: proposals separated by commas, each a
// dash-joined list of algorithm names, as in "aes256gcm16-prfsha384-ecp384,aes256-sha256-modp2048".
//   ENCR   aes128 aes192 aes256 (CBC), aes128gcm16 aes192gcm16 aes256gcm16 (AES-GCM, 16-octet
//          ICV; "aes256gcm" means the same), chacha20poly1305
//   PRF    prfsha1 prfsha256 prfsha384 prfsha512
//   INTEG  sha1 sha256 sha384 sha512 (HMAC-SHA1-96, HMAC-SHA2-256-128, -384-192, -512-256)
//   DH     modp2048 modp3072 modp4096 ecp256 ecp384 ecp521 curve25519 (or x25519)
//   ESN    noesn (ESP only; always implied, extended sequence numbers are not offered)
// A proposal's ciphers are either all AEAD (no integrity then) or all CBC (integrity
// needed). An IKE proposal needs a key exchange and a PRF; without a PRF it takes the ones
// of its integrity algorithms, so "aes256-sha256-modp2048" means PRF HMAC-SHA2-256. An ESP
// proposal takes no PRF and no key exchange. Names are case-insensitive. Proposals are
// numbered from 1 in the order given. Unknown names and broken proposals are errors that
// say which proposal and which name.
base::Result<std::vector<payload::Proposal>> parseIKEProposals(std::string_view text);
base::Result<std::vector<payload::Proposal>> parseESPProposals(std::string_view text);

// The pre-shared keys as the "psk" option holds them (the content of -psk-file or of the
// environment variable):
//   - one line without " : " is the key of every peer;
//   - otherwise lines "IDENTITY : KEY": the key is everything after the first " : " up to
//     the line end, the identity is read as parseIdentity reads it ("*" matches any peer
//     without a line of its own); blank lines and lines starting with '#' are skipped.
// A peer's identity must match the line's in type and octets. Errors name the line, never
// a key.
base::Result<responder::PSKLookup> parsePSKTable(std::string_view text);

// Option texts into a configuration: numbers, addresses, pools, identities, proposals and
// keys parsed and checked; errors name the option. The responder's logger goes to out.
base::Result<ServerConfig> serverConfigFromOptions(const client::Options& opts, std::shared_ptr<base::Writer> out);
// The "ikev2" ServerParseFunc: serverConfigFromOptions onto standard output.
base::Result<std::shared_ptr<client::Server>> parseServerOptions(const client::Options& opts);

// The gateway: Serve
//   1. opens the TUN adapter,
//   2. gives it the gateway's inner addresses (each pool's first host, with the pool's
//      prefix length), sets it up and turns forwarding on (gatewayHost),
//   3. binds the IKE and NAT-T ports and serves the peers on the adapter (Responder),
//   4. when ctx ends: deletes every peer's IKE SA, reverts step 2 and closes the adapter,
//      which removes it.
class server final : public client::Server {
 public:
  struct Ready {
    std::string TUNName;
    std::optional<base::Prefix> Addr4, Addr6;  // the gateway's own inner addresses
    base::AddrPort IKE, NATT;
    std::optional<base::AddrPort> TCP;  // with the tcp option
  };

  // ops: the host's system changes; the platform's real ones when null.
  explicit server(ServerConfig cfg, std::shared_ptr<gatewayOps> ops = nullptr);

  // Serves until ctx ends (no error then) or a step fails. Once at a time.
  base::Error Serve(const base::Context& ctx) override;
  // The peers while serving; empty otherwise.
  std::vector<client::PeerInfo> Peers() const;
  // The data path's totals and drops while serving; empty otherwise.
  dataplane::PumpStats Stats() const;
  // Both are set before Serve. Ready is called once the ports are bound, on Serve's
  // thread; peer events come on a responder task, with no lock held.
  void SetReadyObserver(std::function<void(const Ready&)> f) { ready_ = std::move(f); }
  void SetPeerObserver(std::function<void(const client::PeerInfo&, responder::PeerEvent)> f) {
    peerObserver_ = std::move(f);
  }
  const ServerConfig& config() const { return cfg_; }

 private:
  ServerConfig cfg_;
  std::shared_ptr<gatewayOps> ops_;
  std::function<void(const Ready&)> ready_;
  std::function<void(const client::PeerInfo&, responder::PeerEvent)> peerObserver_;
  mutable std::mutex mu;
  responder::Responder* running_ = nullptr;  // guarded by mu; set while Serve runs
};

}  // namespace kestrune::ikev2
