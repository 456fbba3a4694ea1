// What a responder serves with: where it listens, whom it admits, what it hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/netip.h"
#include "engine/internal/ikev2/eap/server.h"
#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/vlog/vlog.h"

namespace kestrune::responder {

using ike::Bytes;
using ike::ByteView;

// The pre-shared key for a peer identity, or nullopt when the identity has none (the
// peer is refused with AUTHENTICATION_FAILED). One key for every identity is a function
// that ignores its argument.
using PSKLookup = std::function<std::optional<base::Secret>(const ike::Identity& peer)>;

struct Config {
  base::IPAddr ListenAddr;  // an unspecified address listens on all of them
  int IKEPort = 500;        // 0 picks one (tests)
  int NATTPort = 4500;      // 0 picks one (tests)
  // Also accept IKE and ESP on TCP streams (RFC 8229) on the NAT-T port's number.
  bool TCP = false;
  ike::Identity LocalID;    // what this gateway presents in IDr
  PSKLookup PSKFor;
  // When set, a peer whose first IKE_AUTH request carries no AUTH authenticates with
  // EAP-MSCHAPv2 against these NT hashes (the gateway proves itself with Cert when it has
  // one, else with PSKFor).
  eap::HashLookup EAPHashFor;
  // The gateway's certificate and key: it answers peers that authenticate with a
  // certificate, and peers before EAP, with CERT and a signature AUTH (RFC 7427 when the
  // peer announced hash algorithms, else the classic RSA method).
  std::optional<ike::certCredential> Cert;
  // Trust anchors of peers' certificates; without them a certificate peer is refused.
  std::shared_ptr<const pki::CertPool> PeerCAs;
  // In preference order; each chosen against what the peer offers. Empty: the defaults.
  std::vector<payload::Proposal> IKEProposals, ESPProposals;
  std::optional<base::Prefix> Pool4, Pool6;  // inner addresses handed out, one per identity
  std::vector<base::IPAddr> DNS;             // handed out in the configuration reply
  // What peers reach through the gateway (their TSr is narrowed to it); empty: every
  // IPv4 and IPv6 address.
  std::vector<base::Prefix> LocalSubnets;
  // Admission of half-open IKE SAs (IKE_SA_INIT answered, IKE_AUTH not yet done).
  int MaxHalfOpen = 1024;          // overall; beyond it new IKE_SA_INIT requests are dropped
  int MaxHalfOpenPerSource = 32;   // per source address
  int CookieThreshold = 64;        // half-open SAs from which a COOKIE is demanded
  std::chrono::nanoseconds HalfOpenTimeout{std::chrono::seconds(30)};
  std::chrono::nanoseconds CookieSecretLifetime{std::chrono::minutes(5)};
  // The running IKE SAs' own exchanges (negative: never).
  std::chrono::nanoseconds RekeyInterval{std::chrono::hours(1)};     // Child SA
  std::chrono::nanoseconds IKERekeyInterval{std::chrono::hours(4)};  // IKE SA
  std::chrono::nanoseconds LivenessInterval{std::chrono::seconds(30)};
  std::chrono::nanoseconds LivenessTimeout{std::chrono::seconds(15)};
  std::chrono::milliseconds RetransmitBase{0};  // 0: the engine's default
  // Answer a peer's MOBIKE_SUPPORTED and follow its address updates (RFC 4555).
  bool Mobike = true;
  // Answer a peer's USE_AGGFRAG (RFC 9347): its Child SAs carry AGGFRAG payloads. With a
  // rate (bytes per second) the payloads towards the peer leave at that constant rate.
  bool AggFrag = false;
  int64_t AggFragRate = 0;
  // Pads the first Shape octets of every flow towards peers up to InnerMTU, the largest
  // packet the adapter hands over, so the sizes that open a connection do not show.
  // 0: off; needs InnerMTU.
  int64_t Shape = 0;
  int InnerMTU = 0;
  // Accept ML-KEM-768 as an additional key exchange (RFC 9370) from peers that offer it
  // and announce IKE_INTERMEDIATE (RFC 9242). Off, an offered ADDKE1 is passed over.
  bool PostQuantum = false;
  std::optional<vlog::Logger> Logger;
};

}  // namespace kestrune::responder
