// The IKE initiator: transport to the gateway, IKE_SA_INIT with one key-exchange group
// retry, the move to the NAT-T port, and IKE_AUTH with a pre-shared key.
//
// Connect: 1. dial port 500  2. one 10-second read deadline for the whole handshake
//          3. IKE_SA_INIT  4. float to port 4500 (non-ESP marker from now on)
//          5. IKE_AUTH (PSK) with a configuration request and the first Child SA
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/udp.h"
#include "engine/internal/cryptoutil/dh.h"
#include "engine/internal/ikev2/ike/esp_tunnel.h"
#include "engine/internal/ikev2/ike/sk.h"
#include "engine/internal/ikev2/ike/suites.h"
#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/vlog/vlog.h"

namespace kestrune::ike {

// Every authentication failure wraps this: "authentication failed".
extern const base::Error ErrAuthFailed;

struct Identity {
  uint8_t Type = 0;
  Bytes Data;
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct ClientConfig {
  std::string ServerHost;
  int ServerPort = 0;  // 0 means 500
  int NATTPort = 0;    // 0 means 4500
  Bytes PSK;
  Identity LocalID;
  std::optional<Identity> RemoteID;
  std::optional<vlog::Logger> Logger;
};

struct ClientResult {
  base::IPAddr AssignedIP, Netmask, AssignedIP6;
  int Prefix6 = 0;
  std::vector<base::IPAddr> DNS;
  base::AddrPort ServerAddr;
  bool UDPEncap = true;
  uint32_t InboundSPI = 0, OutboundSPI = 0;
  ESPSuite Suite;
  Bytes EncKeyOut, IntegKeyOut, EncKeyIn, IntegKeyIn;
};

// The data-path tunnel of a result: routes 0.0.0.0/0 and ::/0, peer ServerAddr.
base::Result<std::shared_ptr<espTunnel>> BuildTunnel(const ClientResult& r);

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
  // Marks the client closed and closes its socket; a blocked read returns.
  base::Error Close();
  // The current UDP socket (port 4500 after the float); null before dial or after close.
  base::UDPSocket* DataConn();

  // The identity the gateway must present.
  Identity expectedServerID() const;

  // Seams for tests and later exchanges.
  const ClientConfig& config() const { return cfg; }
  const Suite& negotiatedSuite() const { return suite; }
  const SAKeys& saKeys() const { return keys; }
  uint64_t initiatorSPI() const { return spiI; }
  uint64_t responderSPI() const { return spiR; }
  uint32_t nextMessageID() const { return sendMsgID; }
  bool mobikeSupported() const { return mobike; }

 private:
  using Source = std::function<base::Result<Bytes>()>;

  base::Error dial();
  void setReadDeadline(std::optional<base::Clock::time_point> t);
  base::Error writeIKE(ByteView msg);
  base::Error writeIKEAll(std::span<const Bytes> msgs);
  base::Result<Bytes> readMessage();
  base::Error saInit();
  // Completes, or returns the group the responder asked for.
  base::Result<std::optional<uint16_t>> saInitGroup(uint16_t group);
  base::Error floatToNATT();
  base::Error authPSK();
  struct AuthInner {
    Bytes chain;
    payload::PayloadType first;
    uint32_t inboundSPI;
  };
  AuthInner buildAuthInner(ByteView idiBody, std::optional<payload::AuthPayload> auth);
  base::Result<std::vector<Bytes>> seal(payload::ExchangeType exch, uint32_t msgID, payload::PayloadType first,
                                        ByteView inner);
  base::Result<InnerPayloads> recvInnersFrom(const Source& next);
  base::Error verifyServerAuth(const InnerPayloads& inners, ByteView secret, bool msk);
  base::Error finishAuth(const InnerPayloads& inners, uint32_t inboundSPI, ByteView secret, bool msk);
  base::Error applyAuthResult(const InnerPayloads& inners, uint32_t inboundSPI);
  Bytes intAuthBlock() const;

  ClientConfig cfg;
  vlog::Logger log;
  std::unique_ptr<base::UDPSocket> conn;
  uint64_t spiI = 0, spiR = 0;
  Suite suite;
  std::unique_ptr<cryptoutil::DHGroup> dh;
  Bytes ni, nr;
  SAKeys keys;
  Bytes saInitReq, saInitResp;
  uint32_t sendMsgID = 0;
  bool on4500 = false;
  bool mobike = false;
  Bytes intAuthI, intAuthR;
  uint32_t authMsgID = 0;
  bool frag = false;
  fragReassembler fragReasm;
  ClientResult result;
  Bytes serverIDBody;

  // Guards conn, closed and the read deadline.
  mutable std::mutex mu;
  bool closed = false;
  std::optional<base::Clock::time_point> readDeadline;
};

}  // namespace kestrune::ike
