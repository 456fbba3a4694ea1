// IKEv2 message codec (RFC 7296): the fixed header, the generic payload chain and the
// bodies of the payloads the engine sends or reads. Pure functions over octet strings plus
// one small builder; nothing here keeps state between calls, so any thread may use it.
//
// Wire integers are big-endian. Readers copy what they return (SPIs, addresses, values),
// except RawPayload::Body, which points into the buffer that was parsed.
//
// Every reader checks that the octets are there before it decodes them. A short buffer
// fails with an error that wraps ErrTruncated (test with errors::Is) and names what was
// short; a length field that contradicts the buffer fails with a "bad ... length" error.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace kestrune::payload {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// "payload: buffer truncated": fewer octets than a structure needs.
extern const base::Error ErrTruncated;

// ---- Enumerations. All are open: any wire value can be held and round-trips. ----

enum class PayloadType : uint8_t {
  None = 0,
  SA = 33,
  KE = 34,
  IDi = 35,
  IDr = 36,
  CERT = 37,
  CERTREQ = 38,
  AUTH = 39,
  Nonce = 40,
  Notify = 41,
  Delete = 42,
  VendorID = 43,
  TSi = 44,
  TSr = 45,
  SK = 46,
  CP = 47,
  EAP = 48,
  SKF = 53,
};
// "SA", "KE", …; "UNKNOWN_PAYLOAD" for values without a name.
std::string_view String(PayloadType t);

enum class ExchangeType : uint8_t {
  IKE_SA_INIT = 34,
  IKE_AUTH = 35,
  CREATE_CHILD_SA = 36,
  INFORMATIONAL = 37,
  IKE_INTERMEDIATE = 43,
};
// "IKE_SA_INIT", …; "UNKNOWN_EXCHANGE" for values without a name.
std::string_view String(ExchangeType t);

enum class TransformType : uint8_t {
  ENCR = 1,
  PRF = 2,
  INTEG = 3,
  DH = 4,  // key exchange method
  ESN = 5,
  ADDKE1 = 6,  // first additional key exchange (RFC 9370)
};

enum class ProtocolID : uint8_t {
  IKE = 1,
  ESP = 3,
};

enum class IDType : uint8_t {
  ID_IPV4_ADDR = 1,
  ID_FQDN = 2,
  ID_RFC822_ADDR = 3,
  ID_IPV6_ADDR = 5,
  ID_DER_ASN1_DN = 9,
  ID_KEY_ID = 11,  // opaque octets
};

enum class AuthMethod : uint8_t {
  RSA_DIGITAL_SIGNATURE = 1,
  SHARED_KEY_MIC = 2,
  DIGITAL_SIGNATURE = 14,  // RFC 7427
};

enum class CertEncoding : uint8_t {
  X509_CERT_SIGNATURE = 4,
};

enum class CFGType : uint8_t {
  CFG_REQUEST = 1,
  CFG_REPLY = 2,
};

// 15 significant bits; the top bit of the wire field is reserved.
enum class CFGAttrType : uint16_t {
  INTERNAL_IP4_ADDRESS = 1,
  INTERNAL_IP4_NETMASK = 2,
  INTERNAL_IP4_DNS = 3,
  INTERNAL_IP6_ADDRESS = 8,  // 16-octet address + 1-octet prefix length
  INTERNAL_IP6_DNS = 10,
};

enum class TSType : uint8_t {
  TS_IPV4_ADDR_RANGE = 7,
  TS_IPV6_ADDR_RANGE = 8,
};

enum class NotifyType : uint16_t {
  INVALID_SYNTAX = 7,
  NO_PROPOSAL_CHOSEN = 14,
  INVALID_KE_PAYLOAD = 17,  // data: 2-octet group number
  AUTHENTICATION_FAILED = 24,
  TS_UNACCEPTABLE = 38,
  NAT_DETECTION_SOURCE_IP = 16388,
  NAT_DETECTION_DESTINATION_IP = 16389,
  COOKIE = 16390,
  REKEY_SA = 16393,
  MOBIKE_SUPPORTED = 16396,
  UPDATE_SA_ADDRESSES = 16400,
  COOKIE2 = 16401,
  IKEV2_FRAGMENTATION_SUPPORTED = 16430,
  SIGNATURE_HASH_ALGORITHMS = 16431,  // data: list of 16-bit hash identifiers
  INTERMEDIATE_EXCHANGE_SUPPORTED = 16438,
  USE_AGGFRAG = 16442,  // data: 1 octet of flags
};
// Types 1 to 16383 report errors; 0 and 16384 and above are status.
constexpr bool IsError(NotifyType t) {
  return static_cast<uint16_t>(t) >= 1 && static_cast<uint16_t>(t) <= 16383;
}
// The registry name ("AUTHENTICATION_FAILED", "NO_PROPOSAL_CHOSEN", ...) for the error
// types of RFC 7296 and the status types the engine uses; "notify type N" for others.
std::string String(NotifyType t);

// ---- Message level. ----

inline constexpr size_t kHeaderLen = 28;
inline constexpr size_t kGenericHeaderLen = 4;
inline constexpr uint8_t kVersion = 0x20;       // major 2, minor 0
inline constexpr uint8_t kFlagInitiator = 0x08;
inline constexpr uint8_t kFlagResponse = 0x20;

struct Header {
  uint64_t InitiatorSPI = 0;
  uint64_t ResponderSPI = 0;  // 0 in the first IKE_SA_INIT request
  PayloadType NextPayload = PayloadType::None;
  uint8_t Version = kVersion;  // written as given, never checked on receipt
  payload::ExchangeType ExchangeType{};
  uint8_t Flags = 0;
  uint32_t MessageID = 0;
  uint32_t Length = 0;  // whole message including this header

  bool IsResponse() const { return (Flags & kFlagResponse) != 0; }
  // The 28 wire octets, fields in order.
  Bytes Marshal() const;

  friend bool operator==(const Header&, const Header&) = default;
};

struct RawPayload {
  PayloadType Type = PayloadType::None;
  bool Critical = false;
  ByteView Body;  // after the generic header; points into the parsed buffer
};

// The payload types this codec knows (every named PayloadType but None).
bool Known(PayloadType t);

struct Message {
  payload::Header Header;
  std::vector<RawPayload> Payloads;  // chain order

  std::optional<RawPayload> Find(PayloadType t) const;
  std::vector<RawPayload> FindAll(PayloadType t) const;
};

// The first 28 octets of buf as a header; octets after them are not looked at.
base::Result<Header> ParseHeader(ByteView buf);

// A whole message: the header's Length must equal buf's length. The payload chain stops
// at the payload whose Next Payload is 0 (later octets are ignored) or at an SK/SKF
// payload, whose Next Payload names the first payload inside the encrypted data. Unknown
// types are kept as raw payloads, critical or not. Bodies point into buf.
base::Result<Message> ParseMessage(ByteView buf);

// An error naming the first payload marked critical whose type this codec does not know,
// or none. RFC 7296 section 2.5: a message carrying one must be rejected as a whole.
base::Error CheckCritical(std::span<const RawPayload> payloads);

// Writes a payload chain, linking each payload's Next Payload to the one added after it.
// The caller puts FirstType() into the IKE header (or the SK/SKF header) it writes.
class Builder {
 public:
  // Appends the generic header (Next Payload 0, C flag when critical, length body+4) and
  // body. Bodies over 65531 octets do not fit the length field; callers never build them.
  void Add(PayloadType type, bool critical, ByteView body);
  const std::vector<uint8_t>& Bytes() const { return buf_; }
  // The first type added, or None when nothing was added.
  PayloadType FirstType() const { return added_ ? first_ : PayloadType::None; }

 private:
  std::vector<uint8_t> buf_;
  PayloadType first_ = PayloadType::None;
  bool added_ = false;
  size_t lastNext_ = 0;  // offset of the Next Payload octet of the last payload added
};

inline Builder NewBuilder() { return Builder{}; }

// ---- Security Association. ----

struct Transform {
  TransformType Type{};
  uint16_t ID = 0;
  uint16_t KeyLen = 0;  // bits, from the Key Length attribute; 0 when absent

  friend bool operator==(const Transform&, const Transform&) = default;
};

struct Proposal {
  uint8_t Num = 0;
  ProtocolID Protocol{};
  Bytes SPI;
  std::vector<Transform> Transforms;

  friend bool operator==(const Proposal&, const Proposal&) = default;
};

Bytes MarshalSA(std::span<const Proposal> proposals);
// Reads every proposal of the body. Attributes other than Key Length are skipped; octets
// of a proposal after its counted transforms are ignored.
base::Result<std::vector<Proposal>> ParseSA(ByteView body);

// ---- Key Exchange, Nonce, Identification, Authentication, Certificates. ----

struct KEPayload {
  uint16_t Group = 0;
  Bytes Data;
};
Bytes MarshalKE(uint16_t group, ByteView data);
base::Result<KEPayload> ParseKE(ByteView body);

Bytes MarshalNonce(ByteView nonce);
// Any length is accepted, so this never fails; CheckNonce says whether the length is one
// RFC 7296 allows.
Bytes ParseNonce(ByteView body);
inline constexpr size_t kMinNonceLen = 16, kMaxNonceLen = 256;
// A nonce of 16 to 256 octets (RFC 7296 section 3.9), or an error naming its length.
base::Error CheckNonce(ByteView nonce);

struct IDPayload {
  IDType Type{};
  Bytes Data;
};
Bytes MarshalID(IDType type, ByteView data);
base::Result<IDPayload> ParseID(ByteView body);

struct AuthPayload {
  AuthMethod Method{};
  Bytes Data;
};
Bytes MarshalAuth(AuthMethod method, ByteView data);
base::Result<AuthPayload> ParseAuth(ByteView body);

struct CertPayload {
  CertEncoding Encoding{};
  Bytes Data;
};
Bytes MarshalCert(CertEncoding encoding, ByteView data);
base::Result<CertPayload> ParseCert(ByteView body);
// CERTREQ has the CERT layout; data is the concatenated SHA-1 hashes of trusted CA keys.
Bytes MarshalCertReq(CertEncoding encoding, ByteView data);

// ---- Notify and Delete. ----

struct NotifyPayload {
  ProtocolID Protocol{};  // 0 when the notification concerns no SA
  NotifyType Type{};
  Bytes SPI;
  Bytes Data;
};
// SPI Size is spi.size(), at most 255.
Bytes MarshalNotify(ProtocolID protocol, NotifyType type, ByteView spi, ByteView data);
base::Result<NotifyPayload> ParseNotify(ByteView body);

// The first Notify among payloads that parses and has type t. Notifies that do not parse
// are skipped.
std::optional<NotifyPayload> FindNotify(std::span<const RawPayload> payloads, NotifyType t);
// The type of the first Notify that parses and reports an error (types 1 to 16383), or
// NotifyType{0} when there is none.
NotifyType FindErrorNotify(std::span<const RawPayload> payloads);

struct DeletePayload {
  ProtocolID Protocol{};
  uint8_t SPISize = 0;
  std::vector<Bytes> SPIs;
};
// ESP: protocol ESP, SPI size 4. The IKE SA: protocol IKE, SPI size 0, no SPIs. Every SPI
// must be spiSize octets long.
Bytes MarshalDelete(ProtocolID protocol, uint8_t spiSize, std::span<const Bytes> spis);
// With SPI Size 0 (the IKE SA) the list is empty whatever Num of SPIs says.
base::Result<DeletePayload> ParseDelete(ByteView body);

// ---- Traffic selectors. ----

struct TrafficSelector {
  TSType Type{};
  uint8_t IPProtocol = 0;  // 0 = any
  uint16_t StartPort = 0;
  uint16_t EndPort = 0;
  // 4 octets for TS_IPV4_ADDR_RANGE, 16 for TS_IPV6_ADDR_RANGE. A parsed selector whose
  // address fields are neither 4 nor 16 octets long holds invalid addresses.
  base::IPAddr StartAddr;
  base::IPAddr EndAddr;

  friend bool operator==(const TrafficSelector&, const TrafficSelector&) = default;
};

struct TSPayload {
  std::vector<TrafficSelector> Selectors;
};

// At most 255 selectors. A TS_IPV4_ADDR_RANGE takes an IPv4 or IPv4-mapped address and
// writes its 4 octets; a TS_IPV6_ADDR_RANGE writes IPv4 addresses in mapped form. Other
// types carry no address octets.
Bytes MarshalTS(std::span<const TrafficSelector> selectors);
// Reads exactly the announced number of selectors; octets after them are ignored.
base::Result<TSPayload> ParseTS(ByteView body);

// The fewest prefixes that cover exactly the selector's address range (IPv4 ones as IPv4);
// none for a selector of another type, with invalid addresses or with start after end.
std::vector<base::Prefix> RangePrefixes(const TrafficSelector& ts);

// ---- Configuration. ----

struct CFGAttr {
  CFGAttrType Type{};
  Bytes Value;

  friend bool operator==(const CFGAttr&, const CFGAttr&) = default;
};

struct CPPayload {
  CFGType Type{};
  std::vector<CFGAttr> Attrs;

  // The value of the first attribute of type t, if there is one.
  std::optional<Bytes> AttrValue(CFGAttrType t) const;
};

// Attribute types keep their low 15 bits; values must be under 65536 octets.
Bytes MarshalCP(CFGType type, std::span<const CFGAttr> attrs);
// 1 to 3 octets after the last attribute are ignored.
base::Result<CPPayload> ParseCP(ByteView body);

}  // namespace kestrune::payload

template <>
struct fmt::formatter<kestrune::payload::PayloadType> : fmt::formatter<std::string_view> {
  auto format(kestrune::payload::PayloadType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::payload::String(t), ctx);
  }
};

template <>
struct fmt::formatter<kestrune::payload::NotifyType> : fmt::formatter<std::string_view> {
  auto format(kestrune::payload::NotifyType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::payload::String(t), ctx);
  }
};

template <>
struct fmt::formatter<kestrune::payload::ExchangeType> : fmt::formatter<std::string_view> {
  auto format(kestrune::payload::ExchangeType t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kestrune::payload::String(t), ctx);
  }
};
