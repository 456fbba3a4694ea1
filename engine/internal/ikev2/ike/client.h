// The IKE initiator: transport to the gateway, IKE_SA_INIT with one key-exchange group
// retry, the move to the NAT-T port, and IKE_AUTH with a pre-shared key; afterwards the
// control exchanges of the running session, both ways.
//
// Connect: 1. dial port 500 (with TCP: one stream to the NAT-T port, and no step 4)
//          2. one read deadline for the whole handshake (10 s)
//          3. IKE_SA_INIT (COOKIE answered)  4. float to port 4500 (non-ESP marker from now on)
//          5. with ML-KEM-768 negotiated, IKE_INTERMEDIATE (intermediate.h)
//          6. IKE_AUTH (PSK) with a configuration request and the first Child SA
//          Every request is resent with the same octets and a doubling wait until its answer.
//
// After Attach, the session's reader hands every IKE message to Deliver (a 32-message
// inbox; never blocks). One dispatcher task empties the inbox:
//   response with the message ID of the outstanding request → that exchange
//   request of the gateway → answered here (the last answer is cached and resent for a
//     retransmitted request): liveness checks, Delete, rekeys of the Child SA and of the
//     IKE SA, NO_ADDITIONAL_SAS for anything else
//   anything else → dropped
// The exchanges this client starts (RekeyChild, RekeyIKE, DeleteChildSA, SendDPD,
// DeleteIKESA) run one at a time under exchMu on the caller's thread, and so does Roam
// (MOBIKE, mobike.cpp), which moves the IKE SA to a new socket.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/udp.h"
#include "engine/internal/cryptoutil/dh.h"
#include "engine/internal/ikev2/ike/cert_auth.h"
#include "engine/internal/ikev2/ike/esp_tunnel.h"
#include "engine/internal/ikev2/ike/sk.h"
#include "engine/internal/ikev2/ike/suites.h"
#include "engine/internal/ikev2/ike/tcp_stream.h"
#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/vlog/vlog.h"

namespace kestrune::ike {

// Every authentication failure wraps this: "authentication failed".
extern const base::Error ErrAuthFailed;
// A read saw nothing before the handshake's deadline (no answer from the gateway): "i/o timeout".
extern const base::Error ErrIOTimeout;
// "ike: client not attached for control exchanges"
extern const base::Error ErrNotAttached;
// The gateway deleted the IKE SA: "ike: gateway deleted the IKE SA".
extern const base::Error ErrPeerDeletedIKESA;
// The gateway deleted the Child SA in use (not one a rekey replaced):
// "ike: gateway deleted the Child SA in use".
extern const base::Error ErrPeerDeletedChildSA;
// A rekey of ours crossed one of the gateway's and lost (RFC 7296 2.8.1, 2.8.2): the
// gateway's new SA is kept, nothing is left to do: "ike: rekey crossed the gateway's; its SA is kept".
extern const base::Error ErrRekeyCollision;
// Exchanges cut short because the client says goodbye or closes: "ike: client closing".
extern const base::Error ErrClientClosing;

// Notify types the payload codec has no name for.
inline constexpr payload::NotifyType kUnsupportedCriticalPayload{1};
inline constexpr payload::NotifyType kNoAdditionalSAs{35};
inline constexpr payload::NotifyType kTemporaryFailure{43};
inline constexpr payload::NotifyType kChildSANotFound{44};
inline constexpr payload::NotifyType kInitialContact{16384};

// The first wait before a request is sent again; it doubles after every resend.
inline constexpr std::chrono::milliseconds kRetransmitBase{500};
inline constexpr std::chrono::seconds kHandshakeTimeout{10};
// The longest wait between two sends of one request.
inline constexpr std::chrono::seconds kRetransmitCap{8};
// How long a move to another address waits for the gateway's answer.
inline constexpr std::chrono::seconds kRoamTimeout{10};
// The n-th wait (n from 0) of a request first resent after base: base, 2·base, 4·base, … up to kRetransmitCap.
std::chrono::milliseconds retransmitWait(std::chrono::milliseconds base, int n);

struct Identity {
  uint8_t Type = 0;
  Bytes Data;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct ClientConfig {
  std::string ServerHost;
  int ServerPort = 0;  // 0 means 500
  int NATTPort = 0;    // 0 means 4500; with TCP the server's TCP port
  base::Secret PSK;
  Identity LocalID;
  std::optional<Identity> RemoteID;
  std::optional<vlog::Logger> Logger;
  // First resend of a request after this, doubling after each; 0 = kRetransmitBase.
  std::chrono::milliseconds RetransmitBase{0};
  // Deadline of the whole handshake; 0 = kHandshakeTimeout.
  std::chrono::milliseconds HandshakeTimeout{0};
  // IKE and ESP on one TCP stream to NATTPort (RFC 8229): no move to the NAT-T port, no
  // MOBIKE offered.
  bool TCP = false;
  // How long a move to another address waits for its answer; 0 = kRoamTimeout.
  std::chrono::milliseconds RoamTimeout{0};
  // Ask for AGGFRAG (RFC 9347) in IKE_AUTH; with a rate (bytes per second) its payloads
  // then leave at that constant rate.
  bool IPTFS = false;
  int64_t IPTFSRate = 0;
  // A user name selects EAP-MSCHAPv2 for this side (auth_eap.cpp); the gateway proves
  // itself with its certificate (checked against CARoots) or with PSK. The identity in IDi
  // stays LocalID.
  std::string EAPUsername;
  base::Secret EAPPassword;
  // A certificate with its key selects certificate authentication (auth_cert.cpp) when no
  // EAP user is set; the gateway must then prove itself with a certificate chaining to
  // CARoots (none: the system's roots) that names it.
  std::optional<CertKeyPair> ClientCert;
  std::shared_ptr<const pki::CertPool> CARoots;
  // Offer ML-KEM-768 as an additional key exchange (RFC 9370) in one IKE_INTERMEDIATE
  // exchange (RFC 9242); with RequirePostQuantum a responder that declines is refused.
  bool PostQuantum = false;
  bool RequirePostQuantum = false;
  // The gateway's certificate must hold an ML-DSA key.
  bool PostQuantumAuth = false;
};

struct ClientResult {
  base::IPAddr AssignedIP, Netmask, AssignedIP6;
  int Prefix6 = 0;
  std::vector<base::IPAddr> DNS;
  std::vector<payload::TrafficSelector> RemoteTS;  // the gateway's TSr of IKE_AUTH
  base::AddrPort ServerAddr;
  bool UDPEncap = true;
  uint32_t InboundSPI = 0, OutboundSPI = 0;
  ESPSuite Suite;
  base::Secret EncKeyOut, IntegKeyOut, EncKeyIn, IntegKeyIn;
  // AGGFRAG was negotiated: the tunnel carries next header 144; the peer's flags octet;
  // the constant sending rate (0: each packet when it comes). Kept across rekeys.
  bool AggFrag = false;
  uint8_t AggFragFlags = 0;
  int64_t IPTFSRate = 0;
};

// A Child SA rekey made by this client: the new SA and the inbound SPI of the one it replaces.
struct RekeyedChild {
  ClientResult Result;
  uint32_t OldInboundSPI = 0;
};

// What the dispatcher tells the session about the gateway's own exchanges. Called on the
// dispatcher task with no client lock held; a handler must not start a client exchange
// (that exchange's answer would wait behind the handler).
struct ControlEvents {
  // A Child SA the gateway made by rekeying: receive on it from now on, keep sending on
  // the current one (the gateway installs its inbound side only when our answer arrives).
  std::function<void(const ClientResult&)> childInbound;
  // Send on this Child SA from now on (it was announced by childInbound).
  std::function<void(const ClientResult&)> childCurrent;
  // The Child SA with this inbound SPI is gone.
  std::function<void(uint32_t inboundSPI)> childRemoved;
  // The gateway deleted the IKE SA or the Child SA in use; the session is over.
  std::function<void(base::Error)> ended;
  // The IKE SA was replaced by one with these SPIs (a rekey of either side); the peer's
  // messages carry them from now on, the old pair stays valid until it is deleted.
  // Crossing rekeys: a new IKE SA of ours that lost is announced too, just before this
  // side deletes it (the peer answers on it), and then the SA in use again. The last
  // pair announced is always the SA in use.
  std::function<void(uint64_t spiI, uint64_t spiR)> ikeRekeyed;
  // The peer moved its IKE SA and Child SAs to this address (MOBIKE UPDATE_SA_ADDRESSES,
  // authenticated); called before the answer goes out, so that it goes there.
  std::function<void(const base::AddrPort& to)> peerMoved;
};

// An IKE SA whose handshake ran elsewhere (the responder's), handed to the control
// exchanges: they answer the peer's requests and start this side's own.
struct EstablishedSA {
  uint64_t SPIi = 0, SPIr = 0;
  bool Initiator = false;  // this side initiated the IKE SA
  Suite suite;
  SAKeys Keys;
  bool Frag = false;                // fragmentation negotiated
  uint32_t SendMsgID = 0;           // next request of this side
  uint32_t RecvMsgID = 0;           // next request expected from the peer
  std::vector<Bytes> LastResponse;  // this side's answer to RecvMsgID - 1, resent for a retransmission
  // The first Child SA from this side's view (Out = towards the peer); ServerAddr is the
  // peer's address.
  ClientResult Child;
  // Traffic selectors this side offers when it rekeys the Child SA (this side's first,
  // the peer's second); empty means all addresses.
  std::vector<payload::TrafficSelector> LocalTS, RemoteTS;
  bool Mobike = false;      // both sides announced MOBIKE: the peer may move the SAs
  base::AddrPort LocalAddr; // where the peer's messages arrive (unspecified: unknown)
};

// Sends one IKE message to the peer; the transport adds any framing (the non-ESP marker).
// Called on the dispatcher task and on the threads of this side's exchanges, with no
// client lock held.
using Transport = std::function<base::Error(ByteView msg)>;

// The data-path tunnel of a result: routes 0.0.0.0/0 and ::/0, peer ServerAddr. With
// AggFrag an AGGFRAG tunnel, paced at IPTFSRate when that is above 0.
base::Result<std::shared_ptr<espTunnel>> BuildTunnel(const ClientResult& r);
// The same choice for any Child SA (the responder's too).
std::shared_ptr<espTunnel> makeTunnel(const ClientResult& r, std::shared_ptr<esp::SA> sa, std::vector<base::Prefix> routes,
                                      std::optional<dataplane::UDPAddr> peer, bool server);

// SHA-1(SPIi | SPIr | IP | port), the NAT_DETECTION_*_IP notify data.
Bytes natDetectionHash(uint64_t spiI, uint64_t spiR, const base::IPAddr& ip, uint16_t port);
Identity IPIdentity(const base::IPAddr& ip);
// ID payload body: type, three zero octets, data.
Bytes idBody(const Identity& id);
// realMessage | nonce | prf(SKp, idBody) | intAuth.
base::Result<Bytes> AuthOctets(const cryptoutil::PRF& prf, ByteView realMessage, ByteView nonce, ByteView skp,
                               ByteView idBody, ByteView intAuth);
// prf(prf(secret, "Key Pad for IKEv2"), octets).
base::Result<Bytes> PSKAuth(const cryptoutil::PRF& prf, ByteView secret, ByteView octets);
// All IPv4 and all IPv6, every protocol and port.
std::vector<payload::TrafficSelector> dualStackTS();

class Client {
 public:
  explicit Client(ClientConfig cfg);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<ClientResult> Connect();
  // A client for an IKE SA made elsewhere: no socket of its own, every message goes out
  // through send. Ready for SetEvents and Attach; Connect must not be called.
  static std::unique_ptr<Client> Adopt(ClientConfig cfg, EstablishedSA sa, Transport send);
  // Marks the client closed and closes its socket; a blocked read returns.
  base::Error Close();
  // The current UDP socket (port 4500 after the float); null before dial or after close.
  base::UDPSocket* DataConn();
  // The TCP stream (with TCP configured); null before dial or after close.
  TCPStream* DataStream();

  // The identity the gateway must present.
  Identity expectedServerID() const;

  // ---- After the handshake ----
  // Handlers for the gateway's exchanges; may be set before or after Attach.
  void SetEvents(ControlEvents ev);
  // Creates the inbox (32 messages) and starts the dispatcher. Once.
  void Attach();
  // One IKE message from the gateway (without the non-ESP marker), and where it came
  // from when the caller knows. Never blocks: dropped when not attached or when the inbox
  // is full.
  void Deliver(Bytes message, std::optional<base::AddrPort> from = std::nullopt);
  // Replaces the current Child SA; the old one stays usable until DeleteChildSA.
  base::Result<RekeyedChild> RekeyChild(const base::Context& ctx);
  base::Error RekeyIKE(const base::Context& ctx);
  // Deletes the Child SA with this inbound SPI at the gateway.
  base::Error DeleteChildSA(const base::Context& ctx, uint32_t spi);
  // One liveness check (an empty INFORMATIONAL request).
  base::Error SendDPD(const base::Context& ctx);
  // Goodbye: cuts any running exchange short, deletes the IKE SA at the gateway and
  // waits for the answer until ctx ends. Later exchanges fail with ErrClientClosing.
  base::Error DeleteIKESA(const base::Context& ctx);
  // The gateway's address: the result's ServerAddr, else the socket's remote address.
  base::AddrPort CurrentServerAddr() const;
  ClientResult CurrentResult() const;
  // Messages waiting in the inbox (tests).
  size_t inboxLength();
  // Time since the last authenticated IKE message from the gateway (or since Attach).
  std::chrono::nanoseconds IdleFor() const;
  // Whether the peer deleted the IKE SA in use; true before the answer to its Delete leaves.
  bool PeerDeletedIKESA() const { return peerDeleted.load(); }

  // Seams for tests and later exchanges.
  const ClientConfig& config() const { return cfg; }
  // The current IKE SA (after an IKE SA rekey, the new one).
  Suite negotiatedSuite() const;
  SAKeys saKeys() const;
  uint64_t initiatorSPI() const;
  uint64_t responderSPI() const;
  // Whether this client is the original initiator of the current IKE SA (false after the
  // gateway rekeyed it).
  bool ikeInitiator() const;
  uint32_t nextMessageID() const;
  // The next message ID expected in a request from the gateway.
  uint32_t nextPeerMessageID() const;
  bool mobikeSupported() const { return mobike; }

  // ---- MOBIKE (mobike.cpp) ----
  // The gateway announced MOBIKE and this client has a socket of its own.
  bool MobikeEnabled() const;
  // Moves the IKE SA to a new socket whose local address the system picks (the current
  // network's), with an address update the gateway must answer echoing COOKIE2. On
  // failure the old socket stays in use. Waits at most RoamTimeout for the answer.
  base::Error Roam();

 private:
  using Source = std::function<base::Result<Bytes>()>;

  base::Error dial();
  base::Error dialTCP();  // client_tcp.cpp
  base::Error newStreamForRetry();  // client_tcp.cpp
  // The gateway's end of the socket or stream (for NAT detection).
  std::optional<base::AddrPort> peerEnd();
  void setReadDeadline(std::optional<base::Clock::time_point> t);
  base::Error writeIKE(ByteView msg);
  base::Error writeIKEAll(std::span<const Bytes> msgs);
  base::Result<Bytes> readMessage();
  // The next IKE message on the stream before deadline (client_tcp.cpp).
  base::Result<Bytes> readTCP(TCPStream& t, std::optional<base::Clock::time_point> deadline);
  // Reads one message until `until` (or the handshake deadline, whichever is first);
  // errTick when `until` passed first.
  base::Result<Bytes> readMessageBy(base::Clock::time_point until);
  // A message source for recvInnersFrom that resends msgs with back-off while it waits.
  Source retransmitting(std::span<const Bytes> msgs);
  base::Error saInit();
  // Completes, or returns the group the responder asked for.
  base::Result<std::optional<uint16_t>> saInitGroup(uint16_t group);
  base::Error floatToNATT();
  // The ML-KEM-768 exchange in IKE_INTERMEDIATE; replaces the IKE SA keys (intermediate.cpp).
  base::Error sendIntermediateExchange();
  base::Error authPSK();
  // ---- EAP-MSCHAPv2 (auth_eap.cpp) ----
  base::Error authEAP();
  // The gateway's AUTH in the first answer: by certificate or by pre-shared key.
  base::Error verifyServerFirstAuth(const InnerPayloads& inners);
  // One EAP packet alone in an IKE_AUTH request; returns the datagrams sent (to resend).
  base::Result<std::vector<Bytes>> sendEAP(uint32_t msgID, uint8_t code, uint8_t identifier, uint8_t type,
                                           ByteView data);
  struct AuthInner {
    Bytes chain;
    payload::PayloadType first;
    uint32_t inboundSPI;
  };
  AuthInner buildAuthInner(ByteView idiBody, std::optional<payload::AuthPayload> auth);
  // What every first IKE_AUTH request ends with, after IDi and AUTH: CP, SA and TS of the
  // first Child SA, MOBIKE_SUPPORTED (not over TCP), USE_AGGFRAG when configured, and
  // INITIAL_CONTACT.
  AuthInner endAuthInner(payload::Builder& b);
  // ---- Certificates (auth_cert.cpp) ----
  base::Error authCert();
  AuthInner buildCertAuthInner(ByteView idiBody, const payload::AuthPayload& auth);
  base::Error verifyServerCertAuth(const InnerPayloads& inners);
  base::Result<std::vector<Bytes>> seal(payload::ExchangeType exch, uint32_t msgID, payload::PayloadType first,
                                        ByteView inner);
  // Takes only the response with message ID msgID.
  base::Result<InnerPayloads> recvInnersFrom(const Source& next, uint32_t msgID);
  base::Error verifyServerAuth(const InnerPayloads& inners, ByteView secret, bool msk);
  base::Error finishAuth(const InnerPayloads& inners, uint32_t inboundSPI, ByteView secret, bool msk);
  base::Error applyAuthResult(const InnerPayloads& inners, uint32_t inboundSPI);
  // With IPTFS configured: AGGFRAG on r when the answer carries a USE_AGGFRAG notify we can honour.
  void negotiateAggFrag(const InnerPayloads& inners, ClientResult& r);
  Bytes intAuthBlock() const;

  // ---- Control exchanges (control.cpp) ----
  // One IKE SA as the control exchanges see it.
  struct ikeSA {
    uint64_t spiI = 0, spiR = 0;
    bool initiator = true;  // this client initiated it
    Suite suite;
    SAKeys keys;
    bool frag = false;
    uint32_t sendMsgID = 0;  // next request of ours
    uint32_t recvMsgID = 0;  // next request expected from the gateway
    std::vector<Bytes> lastResponse;  // our answer to recvMsgID - 1
    std::shared_ptr<fragReassembler> reqReasm = std::make_shared<fragReassembler>();
    bool matches(const payload::Header& h) const { return h.InitiatorSPI == spiI && h.ResponderSPI == spiR; }
  };
  struct waiter {
    uint64_t spiI = 0, spiR = 0;
    uint32_t msgID = 0;
    std::deque<Bytes> answers;
  };
  // A request of ours on the wire, waiting for its answer.
  struct sentRequest {
    ikeSA sa;  // snapshot the request was sealed with
    uint32_t msgID = 0;
    std::vector<Bytes> msgs;
    bool goodbye = false;  // not cut short by DeleteIKESA
    waiter w;              // registered before the first send: the answer may be quick
  };
  // The gateway's Child SA rekey answered by us, waiting for the gateway to delete the old SA.
  struct responderRekey {
    uint32_t newIn = 0, oldIn = 0;
    Bytes ni, nr;
  };
  // The gateway's last IKE SA rekey answered by us.
  struct peerIKERekey {
    uint64_t oldI = 0, oldR = 0, newI = 0, newR = 0;
    Bytes ni, nr;
  };
  struct reply;

  base::Error checkAttached() const;
  base::Result<sentRequest> sealRequest(const ikeSA& sa, payload::ExchangeType exch, payload::PayloadType first,
                                        ByteView inner);
  base::Error postRequest(sentRequest& req);
  // answered: an authenticated answer arrived (the message ID is used up, even when the
  // answer reports an error).
  base::Result<InnerPayloads> awaitAnswer(const base::Context& ctx, sentRequest& req, bool& answered);
  void advance(const sentRequest& req);
  // An INFORMATIONAL request with one Delete payload, or none (a liveness check).
  base::Error informational(const base::Context& ctx, const ikeSA& sa, std::optional<ByteView> deleteBody,
                            const char* sendWhat, const char* answerWhat, bool goodbye = false);
  base::Error deleteChildLocked(const base::Context& ctx, uint32_t spi);
  void dispatchLoop();
  void dispatch(Bytes raw, std::optional<base::AddrPort> from);
  void handleRequest(const Bytes& raw, const payload::Message& msg, const std::optional<base::AddrPort>& from);
  ikeSA* saFor(const payload::Header& h);  // mu held
  void answerInformational(ikeSA& sa, const InnerPayloads& in, reply& out, const std::optional<base::AddrPort>& from);
  // The peer's address update and return-routability check (RFC 4555), part of an INFORMATIONAL answer.
  void answerMobike(const ikeSA& sa, const InnerPayloads& in, reply& out, const std::optional<base::AddrPort>& from);
  void answerCreateChild(ikeSA& sa, const InnerPayloads& in, reply& out);
  void answerChildRekey(ikeSA& sa, const InnerPayloads& in, std::vector<payload::Proposal> props, reply& out);
  void answerIKERekey(ikeSA& sa, const InnerPayloads& in, std::vector<payload::Proposal> props, reply& out);
  void heard();
  // Tells the session the peer may use these IKE SPIs (no lock held).
  void announceIKESA(uint64_t i, uint64_t r);
  ClientResult* childByInbound(uint32_t in);   // mu held
  ClientResult* childByOutbound(uint32_t out);  // mu held
  // The address update on the client's (new) socket towards remote.
  base::Error sendUpdateSAAddresses(const base::AddrPort& remote);

  ClientConfig cfg;
  vlog::Logger log;
  std::unique_ptr<base::UDPSocket> conn;
  std::unique_ptr<TCPStream> tcp;  // instead of conn with cfg.TCP
  // Sockets a move replaced: closed, kept until the client goes (the session may still be
  // reading or writing on one).
  std::vector<std::unique_ptr<base::UDPSocket>> retiredConns;
  uint64_t spiI = 0, spiR = 0;
  Suite suite;
  std::unique_ptr<cryptoutil::DHGroup> dh;
  Bytes ni, nr;
  SAKeys keys;
  Bytes saInitReq, saInitResp;
  uint32_t sendMsgID = 0;
  bool on4500 = false;
  bool mobike = false;
  Bytes cookie;  // the gateway's COOKIE, sent first in every later IKE_SA_INIT
  int cookieRounds = 0;
  bool peerIntermediate = false;  // the IKE_SA_INIT answer announced IKE_INTERMEDIATE
  uint16_t addkeGroup = 0;        // the negotiated ADDKE1 method, 0 for none
  Bytes intAuthI, intAuthR;
  uint32_t authMsgID = 0;
  bool frag = false;
  fragReassembler fragReasm;
  ClientResult result;
  Bytes serverIDBody;
  std::optional<certCredential> certCred;  // absent: none configured, or refused
  std::shared_ptr<const pki::CertPool> caRoots;
  std::vector<uint16_t> peerSigHashes;  // the gateway's SIGNATURE_HASH_ALGORITHMS
  // Set by Adopt: no socket, every message goes out through it.
  Transport transport;
  // The other side in log lines: a gateway for us as a client, a peer for the responder.
  const char* peerWord = "gateway";
  // Selectors RekeyChild offers (TSi, TSr); empty means all addresses.
  std::vector<payload::TrafficSelector> localTS, remoteTS;

  // Lock order: exchMu → mu → inboxMu.
  // Serializes the exchanges this client starts.
  std::mutex exchMu;
  // Guards conn, closed, the read deadline and, once attached, everything below.
  mutable std::mutex mu;
  bool closed = false;
  std::optional<base::Clock::time_point> readDeadline;
  std::atomic<bool> attached{false};
  ikeSA cur;                         // the IKE SA in use
  base::AddrPort localAddr;          // where the peer's messages arrive (adopted SAs; NAT detection answers)
  std::vector<ikeSA> retired;        // replaced IKE SAs, kept until deleted
  bool ikeGone = false;              // the gateway deleted the IKE SA in use
  std::atomic<bool> peerDeleted{false};  // ikeGone, for other threads
  bool aborting = false;             // DeleteIKESA cut exchanges short
  waiter* waiting = nullptr;         // the outstanding request of ours
  std::condition_variable answerCV;  // waiting->answers grew, closed or aborting changed
  std::map<uint32_t, ClientResult> others;  // Child SAs beside `result`, by inbound SPI
  std::optional<responderRekey> pendingChild;
  // The gateway's last rekeys, kept after it deletes what they replaced: a rekey of ours
  // that crossed one of them may learn of it only after the gateway finished its own.
  std::optional<responderRekey> lastPeerChildRekey;
  std::optional<peerIKERekey> lastPeerIKERekey;
  std::optional<std::pair<uint64_t, uint64_t>> ikeRekeying;  // the IKE SA our RekeyIKE replaces
  ControlEvents events;
  std::atomic<int64_t> lastHeard{0};  // steady-clock ns

  std::mutex inboxMu;
  std::condition_variable inboxCV;
  std::deque<std::pair<Bytes, std::optional<base::AddrPort>>> inbox;
  bool stopDispatch = false;
  std::mutex joinMu;
  std::thread dispatcher;
};

}  // namespace kestrune::ike
