// The server half of the "ikev2" variant: its option table, the parsing of those options
// into what the responder serves with, and the server object a host runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "engine/client/client.h"
#include "engine/client/opt_spec.h"
#include "engine/internal/ikev2/responder/config.h"

namespace kestrune::ikev2 {

// The adapter a gateway serves on when no name is given.
inline constexpr std::string_view kDefaultGatewayTUN = "kestrune-gw0";
// The IPv4 pool handed out when none is given.
inline constexpr std::string_view kDefaultPool4 = "10.10.0.0/24";

struct ServerConfig {
  responder::Config Responder;
  std::string TUNName{kDefaultGatewayTUN};
};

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

}  // namespace kestrune::ikev2
