// Notify and Delete bodies, and the notify queries over a payload list.
#include "engine/internal/ikev2/payload/payload.h"
#include "engine/internal/ikev2/payload/wire.h"

namespace kestrune::payload {

namespace {
// Turns Notify and Delete payload bodies into octets and back, and answers queries over a parsed
// payload list by decoding the bodies on demand. Both bodies open with the same 4-octet shape:
// protocol, SPI size and a 16-bit field, with the SPI octets behind it. The parsers check length
// in two steps, first the prefix and then what the prefix announces, before they copy anything
// out. The queries go through the Notify parser, so a malformed notify drops out without hiding
// the ones after it.
constexpr size_t kNotifyPrefixLen = 4;  // Protocol ID, SPI Size, Notify Message Type
constexpr size_t kDeletePrefixLen = 4;  // Protocol ID, SPI Size, Num of SPIs
}  // namespace

std::string String(NotifyType t) {
  // Switches on the raw number because several labels, such as 4 or 16391, have no NotifyType
  // enumerator.
  switch (static_cast<uint16_t>(t)) {
    case 1: return "UNSUPPORTED_CRITICAL_PAYLOAD";
    case 4: return "INVALID_IKE_SPI";
    case 5: return "INVALID_MAJOR_VERSION";
    case 7: return "INVALID_SYNTAX";
    case 9: return "INVALID_MESSAGE_ID";
    case 11: return "INVALID_SPI";
    case 14: return "NO_PROPOSAL_CHOSEN";
    case 17: return "INVALID_KE_PAYLOAD";
    case 24: return "AUTHENTICATION_FAILED";
    case 34: return "SINGLE_PAIR_REQUIRED";
    case 35: return "NO_ADDITIONAL_SAS";
    case 36: return "INTERNAL_ADDRESS_FAILURE";
    case 37: return "FAILED_CP_REQUIRED";
    case 38: return "TS_UNACCEPTABLE";
    case 39: return "INVALID_SELECTORS";
    case 43: return "TEMPORARY_FAILURE";
    case 44: return "CHILD_SA_NOT_FOUND";
    case 16384: return "INITIAL_CONTACT";
    case 16388: return "NAT_DETECTION_SOURCE_IP";
    case 16389: return "NAT_DETECTION_DESTINATION_IP";
    case 16390: return "COOKIE";
    case 16391: return "USE_TRANSPORT_MODE";
    case 16393: return "REKEY_SA";
    case 16396: return "MOBIKE_SUPPORTED";
    case 16400: return "UPDATE_SA_ADDRESSES";
    case 16401: return "COOKIE2";
    case 16430: return "IKEV2_FRAGMENTATION_SUPPORTED";
    case 16431: return "SIGNATURE_HASH_ALGORITHMS";
    case 16438: return "INTERMEDIATE_EXCHANGE_SUPPORTED";
    case 16442: return "USE_AGGFRAG";
  }
  return fmt::format("notify type {}", static_cast<uint16_t>(t));
}

Bytes MarshalNotify(ProtocolID protocol, NotifyType type, ByteView spi, ByteView data) {
  Bytes b;
  b.reserve(kNotifyPrefixLen + spi.size() + data.size());
  wire::put8(b, static_cast<uint8_t>(protocol));
  // The SPI length goes on the wire because nothing else marks where the SPI stops and the data
  // starts.
  wire::put8(b, static_cast<uint8_t>(spi.size()));
  wire::put16(b, static_cast<uint16_t>(type));
  wire::append(b, spi);
  wire::append(b, data);
  return b;
}

base::Result<NotifyPayload> ParseNotify(ByteView body) {
  if (body.size() < kNotifyPrefixLen) {
    return base::Fail(wire::truncated("Notify body", kNotifyPrefixLen, body.size()));
  }
  size_t spiSize = body[1];
  // The size octet comes from the sender, so it is checked before it is used to slice: with size 4
  // the body needs 8 octets. Without this check the subspans below would reach past the body.
  if (body.size() < kNotifyPrefixLen + spiSize) {
    return base::Fail(wire::truncated("Notify SPI", kNotifyPrefixLen + spiSize, body.size()));
  }
  NotifyPayload n;
  n.Protocol = static_cast<ProtocolID>(body[0]);
  n.Type = static_cast<NotifyType>(wire::get16(body.data() + 2));
  n.SPI = wire::copy(body.subspan(kNotifyPrefixLen, spiSize));
  // Data has no length field of its own: it is whatever follows the SPI, possibly nothing.
  n.Data = wire::copy(body.subspan(kNotifyPrefixLen + spiSize));
  return n;
}

std::optional<NotifyPayload> FindNotify(std::span<const RawPayload> payloads, NotifyType t) {
  for (const RawPayload& p : payloads) {
    // The type is tested first because the octets of another payload could decode as a plausible
    // notify.
    if (p.Type != PayloadType::Notify) continue;
    auto n = ParseNotify(p.Body);
    if (n && n->Type == t) return std::move(*n);
  }
  return std::nullopt;
}

NotifyType FindErrorNotify(std::span<const RawPayload> payloads) {
  for (const RawPayload& p : payloads) {
    if (p.Type != PayloadType::Notify) continue;
    auto n = ParseNotify(p.Body);
    // An error type is at least 1, so the 0 returned after the loop cannot be mistaken for one.
    if (n && IsError(n->Type)) return n->Type;
  }
  return NotifyType{0};
}

Bytes MarshalDelete(ProtocolID protocol, uint8_t spiSize, std::span<const Bytes> spis) {
  Bytes b;
  wire::put8(b, static_cast<uint8_t>(protocol));
  wire::put8(b, spiSize);
  wire::put16(b, static_cast<uint16_t>(spis.size()));
  for (const Bytes& spi : spis) wire::append(b, spi);
  return b;
}

base::Result<DeletePayload> ParseDelete(ByteView body) {
  if (body.size() < kDeletePrefixLen) {
    return base::Fail(wire::truncated("Delete body", kDeletePrefixLen, body.size()));
  }
  DeletePayload d;
  d.Protocol = static_cast<ProtocolID>(body[0]);
  d.SPISize = body[1];
  size_t count = wire::get16(body.data() + 2);
  // Zero-size SPIs carry nothing (the IKE SA is named by the header), so a count of them
  // is not expanded into a list: 4 octets must not buy 65535 entries.
  if (d.SPISize == 0) return d;
  // Prove every SPI is there before allocating for them.
  size_t need = kDeletePrefixLen + count * d.SPISize;
  // A count of 65535 with 4-octet SPIs gives need = 4 + 65535 * 4 = 262144, so an 8-octet body
  // fails here, before the reserve. Octets beyond need are ignored.
  if (body.size() < need) return base::Fail(wire::truncated(fmt::format("Delete with {} SPIs", count), need, body.size()));
  d.SPIs.reserve(count);
  for (size_t i = 0; i < count; i++) {
    // SPI i starts at 4 + i * SPISize, so 4-octet SPIs sit at offsets 4, 8, 12 and so on.
    d.SPIs.push_back(wire::copy(body.subspan(kDeletePrefixLen + i * d.SPISize, d.SPISize)));
  }
  return d;
}

}  // namespace kestrune::payload
