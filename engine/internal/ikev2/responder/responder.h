// The gateway's server loop: the IKE and NAT-T sockets, the half-open IKE SAs, the
// running peers and the one packet pump they share.
//
// Readers (one per socket, batches of datagrams):
//   IKE port     every datagram is IKE
//   NAT-T port   4 zero octets + IKE message → IKE (marker removed); 1 octet 0xFF (NAT
//                keepalive) → dropped; anything else → ESP for the pump, with its source
// IKE demux: an IKE_SA_INIT request (SPIr 0) → admission and cookies → a new half-open SA,
//   or the one of the same source and SPIi (a resend); anything else by its SPI pair → a
//   half-open SA or a running peer (its IKE client's inbox); unknown SPIs → dropped.
// A completed handshake becomes a peer: its Child SA is added to the pump (routes: the
//   lease as /32 and /128), its IKE SA is adopted by an ike::Client that answers the
//   peer's requests and runs this side's liveness checks and rekeys (one task per peer).
//   A new IKE SA for an identity that has one replaces the old, which is dropped; the
//   lease stays with the identity.
// TCP (when configured): streams on the NAT-T port's number carry IKE and ESP of one peer
//   each; the stream's remote address stands for the peer's, and everything for that
//   address goes back on the stream. A stream's end ends the peer that came on it.
// Tasks: the two readers, the pump's outbound loop, the control task (half-open expiry,
//   peers' removal, observer calls) and one task per peer.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "engine/client/peer.h"
#include "engine/dataplane/pump.h"
#include "engine/internal/ikev2/responder/config.h"

namespace kestrune::responder {

enum class PeerEvent { Up, Down };

class Responder {
 public:
  // Binds the IKE and NAT-T ports; the pump moves packets between tun and the peers.
  static base::Result<std::unique_ptr<Responder>> Listen(Config cfg, std::shared_ptr<dataplane::PacketDevice> tun);
  // Stops what Serve left running. The pump's outbound loop ends only when tun's Read
  // fails: close the device before the Responder goes.
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  base::AddrPort IKEAddr() const;
  base::AddrPort NATTAddr() const;
  // Where TCP streams are accepted; an invalid address when TCP is off.
  base::AddrPort TCPAddr() const;
  // Serves until ctx ends; then deletes every IKE SA (waits about 2 s at most for the
  // answers) and returns. Once.
  base::Error Serve(const base::Context& ctx);
  std::vector<client::PeerInfo> Peers() const;
  dataplane::PumpStats Stats() const;
  // Called on a responder task with no lock held.
  void SetPeerObserver(std::function<void(const client::PeerInfo&, PeerEvent)> f);
  int HalfOpen() const;
  bool CookiesRequired() const;

  struct impl;

 private:
  explicit Responder(std::unique_ptr<impl> d);
  std::unique_ptr<impl> d;
};

}  // namespace kestrune::responder
