// One IKE SA on the responder's side, from the peer's IKE_SA_INIT request to the answer of
// its IKE_AUTH request. Afterwards the running IKE SA is handed on (ike::Client::Adopt).
//
//   peer                                 handshake
//   IKE_SA_INIT (SPIr 0, msg 0)  ──►  OnSAInit: admission (drop / COOKIE / admit), proposal
//                                      choice (NO_PROPOSAL_CHOSEN, INVALID_KE_PAYLOAD); those
//                                      answers keep no state (Started false: forget the
//                                      object). Else SA, KE, Nr, NAT_DETECTION_*, and
//                                      IKEV2_FRAGMENTATION_SUPPORTED when the peer offered it;
//                                      SIGNATURE_HASH_ALGORITHMS with a certificate or CAs;
//                                      the IKE SA is half-open (Started true), counted in the
//                                      admission until the handshake ends or is destroyed.
//   IKE_INTERMEDIATE (msg 1, SK) ──►  OnIntermediate, only when ML-KEM-768 was chosen (the
//                                      peer offered ADDKE1 36 and IKE_INTERMEDIATE, and
//                                      Config.PostQuantum): KE(36, ciphertext) encapsulated to
//                                      the peer's key, IntAuth of both messages, every IKE SA
//                                      key replaced; IKE_AUTH then comes as message 2 and both
//                                      AUTHs cover the IntAuth values (ike/intermediate.h)
//   IKE_AUTH (msg 1, SK or SKF)  ──►  OnAuth: fragments are collected until whole; IDi,
//                                      optional IDr (must be LocalID), AUTH by the identity's
//                                      pre-shared key or by a certificate (CERT chaining to
//                                      Config.PeerCAs and naming IDi, signature AUTH of
//                                      method 14 or 1), CP request → lease, ESP proposal,
//                                      TSi/TSr narrowed. Answer: IDr, [CERT with Config.Cert
//                                      to a certificate peer], AUTH, CP reply, SA, TSi, TSr,
//                                      MOBIKE_SUPPORTED when offered and Config.Mobike,
//                                      USE_AGGFRAG when offered and Config.AggFrag (as
//                                      fragments when negotiated) and Established. A failure
//                                      answers with one error notify (AUTHENTICATION_FAILED,
//                                      NO_PROPOSAL_CHOSEN, TS_UNACCEPTABLE, …) and leases nothing.
//   the same request again       ──►  the cached answer, for either request
//   IKE_AUTH without AUTH (with Config.EAPHashFor): EAP-Identity, then EAP-MSCHAPv2 in
//                                      messages 1 to 5 (handshake_eap.cpp); the last one
//                                      completes as above, the peer then known (its lease
//                                      and session) by the user it proved, not by its IDi
//
// The caller finds a handshake by (peer address, SPIi) for IKE_SA_INIT and by (SPIi, SPIr)
// for IKE_AUTH; messages go in without the non-ESP marker. `local` is the address the
// request was sent to (it goes into the NAT detection hashes; an unspecified one makes the
// peer believe in a NAT, which only moves it to the NAT-T port). The lease of a finished
// handshake belongs to the caller from then on (leasePool::Release when the IKE SA goes);
// an identity that already held one gets the same one and a refused handshake does not
// release it. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/netip.h"
#include "engine/internal/cryptoutil/dh.h"
#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/ikev2/ike/sk.h"
#include "engine/internal/ikev2/ike/suites.h"
#include "engine/internal/ikev2/responder/admission.h"
#include "engine/internal/ikev2/responder/config.h"
#include "engine/internal/ikev2/responder/cookies.h"
#include "engine/internal/ikev2/responder/pool.h"
#include "engine/internal/vlog/vlog.h"

namespace kestrune::responder {

// The identity an EAP peer is kept under: the user whose password it proved, with the
// reserved ID type 0, which no IDi may carry, so that no peer can name it itself.
inline constexpr uint8_t kEAPUserIDType = 0;

}  // namespace kestrune::responder

namespace kestrune::responder {

// Notify types the payload codec has no name for.
inline constexpr payload::NotifyType kInternalAddressFailure{36};
inline constexpr payload::NotifyType kFailedCPRequired{37};

// What every handshake of one responder shares.
struct handshakeDeps {
  std::shared_ptr<const Config> Cfg;
  std::shared_ptr<leasePool> Pool;
  std::shared_ptr<cookieJar> Cookies;
  std::shared_ptr<admission> Admission;
  ike::RandomSource Random;  // SPIs and nonces; empty: the system's source
  vlog::Logger Log;

  // Pools, cookie jar and admission made from cfg (fails for a bad pool).
  static base::Result<handshakeDeps> New(Config cfg);
};

// A finished handshake: the running IKE SA and what the gateway gave the peer.
struct Established {
  // Initiator false, SendMsgID 0, RecvMsgID 2 (one more after IKE_INTERMEDIATE, four more
  // after EAP), LastResponse = the last IKE_AUTH answer; Child:
  // Out = towards the peer, ServerAddr = the peer's address, AssignedIP/AssignedIP6 = the
  // lease, UDPEncap true (ESP goes in UDP only); LocalTS = the narrowed TSr, RemoteTS =
  // the narrowed TSi.
  ike::EstablishedSA SA;
  ike::Identity Peer;
  responder::Lease Lease;
  base::AddrPort PeerAddr;   // where IKE_AUTH came from
  base::AddrPort LocalAddr;  // where it was sent to
  bool NATDetected = false;  // either side is behind a NAT (or the peer says so)
  bool PeerBehindNAT = false;   // the peer's source hash matches no address we saw
  bool LocalBehindNAT = false;  // the peer's destination hash is not our address
  bool InitialContact = false;
  uint16_t AdditionalKE = 0;  // the ADDKE1 method of IKE_INTERMEDIATE (36), 0 for none
};

struct InitAnswer {
  std::vector<Bytes> Msgs;  // to send to the peer (empty: nothing)
  bool Started = false;     // an IKE SA is half-open here: keep the handshake
  base::Error Err;          // why the request was dropped or refused (for the log)
};

struct AuthAnswer {
  std::vector<Bytes> Msgs;             // to send to the peer (empty: nothing yet)
  std::optional<Established> Done;     // the IKE SA is up (once)
  base::Error Err;                     // the handshake failed (Msgs may carry the error notify)
  bool Finished() const { return Done.has_value() || static_cast<bool>(Err); }
};

class handshake {
 public:
  explicit handshake(handshakeDeps deps);
  ~handshake();  // gives back the admission slot if still held
  handshake(const handshake&) = delete;
  handshake& operator=(const handshake&) = delete;

  // An IKE_SA_INIT request from remote, received at local.
  InitAnswer OnSAInit(ByteView msg, base::AddrPort local, base::AddrPort remote);
  // An IKE_INTERMEDIATE request of this IKE SA (never Done; a failure ends the handshake).
  AuthAnswer OnIntermediate(ByteView msg, base::AddrPort remote);
  // An IKE_AUTH request (or one fragment of it) of this IKE SA.
  AuthAnswer OnAuth(ByteView msg, base::AddrPort local, base::AddrPort remote);

  uint64_t SPIi() const { return spiI; }
  uint64_t SPIr() const { return spiR; }  // 0 until Started
  base::AddrPort Peer() const { return peer; }
  base::Clock::time_point StartedAt() const { return startedAt; }
  bool Expired(base::Clock::time_point now) const;  // half-open longer than HalfOpenTimeout
  bool Finished() const { return st == state::done || st == state::failed; }
  // Octets of the peer's messages held: requests kept for answering resends and
  // fragments waiting for the rest. A finished handshake keeps only its own answers.
  size_t HeldOctets() const;

 private:
  enum class state { fresh, initAnswered, done, failed };
  struct authFailure;

  AuthAnswer onIntermediate(ByteView msg, base::AddrPort remote);
  AuthAnswer onAuth(ByteView msg, base::AddrPort local, base::AddrPort remote);
  // Once finished, only the cached answers are needed: the rest goes (a finished
  // handshake stays for a while outside the admission count).
  void shed();
  InitAnswer saInit(const payload::Message& m, ByteView raw, base::AddrPort local, base::AddrPort remote);
  Bytes statelessAnswer(uint64_t spi, payload::NotifyType t, ByteView data) const;
  AuthAnswer auth(const ike::InnerPayloads& in, base::AddrPort local, base::AddrPort remote);
  // The peer is authenticated: Child SA, lease and the final answer, its AUTH made with secret.
  AuthAnswer complete(const ike::InnerPayloads& in, const ike::Identity& who, const std::string& whoText,
                      ByteView secret, bool withIDr, base::AddrPort local, base::AddrPort remote);
  // ---- EAP-MSCHAPv2 (handshake_eap.cpp) ----
  AuthAnswer eapBegin(const ike::InnerPayloads& in, const ike::Identity& who, const std::string& whoText);
  AuthAnswer eapNext(const ike::InnerPayloads& in, base::AddrPort local, base::AddrPort remote);
  // The peer's certificate AUTH (method 1 or 14) over its IKE_AUTH request (handshake_cert.cpp).
  base::Error verifyPeerCert(const ike::InnerPayloads& in, const ike::Identity& who, const payload::AuthPayload& auth);
  // This side's AUTH: signed with Config.Cert when cert, else a MAC with secret.
  base::Result<payload::AuthPayload> ownAuth(ByteView secret, bool cert) const;
  // CERT payloads of Config.Cert's chain.
  void addOwnCerts(payload::Builder& b) const;
  AuthAnswer fail(payload::NotifyType t, base::Error err, ByteView data = {});
  AuthAnswer failIntermediate(payload::NotifyType t, base::Error err);
  base::Result<std::vector<Bytes>> seal(payload::PayloadType first, ByteView inner) const;
  void closeAdmission();

  handshakeDeps d;
  state st = state::fresh;
  uint64_t spiI = 0, spiR = 0;
  base::AddrPort peer;
  base::Clock::time_point startedAt{};
  bool counted = false;
  ike::Suite suite;
  ike::SAKeys keys;
  Bytes ni, nr;
  Bytes initReq, initResp;
  Bytes initReqDigest;  // SHA-256 of initReq once shed
  bool frag = false;
  bool natPeer = false, natLocal = false;
  std::vector<uint16_t> peerSigHashes;  // the peer's SIGNATURE_HASH_ALGORITHMS
  bool certOut = false;                 // this side proves itself with Config.Cert
  ike::fragReassembler reasm;
  uint32_t authID = 1;            // the IKE_AUTH request to answer next
  std::vector<Bytes> lastAnswer;  // the answer to authID - 1, once given
  // An IKE_AUTH with EAP: the first request waits here until the MSK has been proved.
  struct eapRound {
    eap::Authenticator mschap;
    ike::InnerPayloads first;
    Bytes idi;
    ike::Identity who;
    std::string whoText;
    bool succeeded = false;
  };
  std::optional<eapRound> eapState;
  uint16_t addke = 0;             // ML-KEM-768 chosen: IKE_INTERMEDIATE comes first
  bool intermediateDone = false;
  Bytes intermediateReq, intermediateAnswer;  // for a resent request
  Bytes intAuthI, intAuthR;
  uint32_t authMsgID = 1;  // the first IKE_AUTH request's: 2 after IKE_INTERMEDIATE
};

}  // namespace kestrune::responder
