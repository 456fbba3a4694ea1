/*
 * Reads and writes the outer structure of an IKE message: the 28-octet header and the chain of
 * payloads, in which each payload names the type of the next. ParseMessage reads the header,
 * requires its length to match the buffer, then walks the chain into records whose bodies are
 * views of that buffer, so the buffer must outlive them. Builder works the other way and links the
 * payloads as they are added; its first type has to go into the header. Unknown payload types are
 * kept during parsing, and CheckCritical is the separate step that refuses those marked critical.
 */
#include "engine/internal/ikev2/payload/payload.h"

#include "engine/internal/ikev2/payload/wire.h"

namespace kestrune::payload {

const base::Error ErrTruncated = base::Error::New("payload: buffer truncated");

namespace wire {
// Wrapping ErrTruncated lets callers match it with errors::Is while the text tells what was short,
// as in "IKE header needs 28 octets, 27 left".
base::Error truncated(std::string_view what, size_t need, size_t have) {
  return base::Errorf("{}: {} needs {} octets, {} left", base::wrap(ErrTruncated), what, need, have);
}
}  // namespace wire

// The values may come straight from the wire, so one that matches no case has to reach the
// fallback text after the switch.
std::string_view String(PayloadType t) {
  switch (t) {
    case PayloadType::None: return "None";
    case PayloadType::SA: return "SA";
    case PayloadType::KE: return "KE";
    case PayloadType::IDi: return "IDi";
    case PayloadType::IDr: return "IDr";
    case PayloadType::CERT: return "CERT";
    case PayloadType::CERTREQ: return "CERTREQ";
    case PayloadType::AUTH: return "AUTH";
    case PayloadType::Nonce: return "Nonce";
    case PayloadType::Notify: return "Notify";
    case PayloadType::Delete: return "Delete";
    case PayloadType::VendorID: return "VendorID";
    case PayloadType::TSi: return "TSi";
    case PayloadType::TSr: return "TSr";
    case PayloadType::SK: return "SK";
    case PayloadType::CP: return "CP";
    case PayloadType::EAP: return "EAP";
    case PayloadType::SKF: return "SKF";
  }
  return "UNKNOWN_PAYLOAD";
}

// Depends on the fallback text of String: a type missing from that switch counts as unknown and is
// refused by CheckCritical when marked critical.
bool Known(PayloadType t) { return t != PayloadType::None && String(t) != "UNKNOWN_PAYLOAD"; }

// Reports the first unknown payload with the critical flag. Unknown ones without it pass and are
// left for the caller to skip.
base::Error CheckCritical(std::span<const RawPayload> payloads) {
  for (const RawPayload& p : payloads) {
    if (p.Critical && !Known(p.Type)) {
      return base::Errorf("payload: unsupported payload type {} is marked critical", static_cast<int>(p.Type));
    }
  }
  return {};
}

std::string_view String(ExchangeType t) {
  switch (t) {
    case ExchangeType::IKE_SA_INIT: return "IKE_SA_INIT";
    case ExchangeType::IKE_AUTH: return "IKE_AUTH";
    case ExchangeType::CREATE_CHILD_SA: return "CREATE_CHILD_SA";
    case ExchangeType::INFORMATIONAL: return "INFORMATIONAL";
    case ExchangeType::IKE_INTERMEDIATE: return "IKE_INTERMEDIATE";
  }
  return "UNKNOWN_EXCHANGE";
}

// Writes the fields as they stand, 8 + 8 + 4 + 4 + 4 = 28 octets. Length is not computed here, so
// the caller must set it to the size of the whole message first.
Bytes Header::Marshal() const {
  Bytes b;
  b.reserve(kHeaderLen);
  wire::put64(b, InitiatorSPI);
  wire::put64(b, ResponderSPI);
  wire::put8(b, static_cast<uint8_t>(NextPayload));
  wire::put8(b, Version);
  wire::put8(b, static_cast<uint8_t>(ExchangeType));
  wire::put8(b, Flags);
  wire::put32(b, MessageID);
  wire::put32(b, Length);
  return b;
}

base::Result<Header> ParseHeader(ByteView buf) {
  // The one check made here; it covers the fixed offsets below. Version, flags and Length are
  // taken as found, and ParseMessage compares the length.
  if (buf.size() < kHeaderLen) return base::Fail(wire::truncated("IKE header", kHeaderLen, buf.size()));
  const uint8_t* p = buf.data();
  Header h;
  h.InitiatorSPI = wire::get64(p);
  h.ResponderSPI = wire::get64(p + 8);
  h.NextPayload = static_cast<PayloadType>(p[16]);
  h.Version = p[17];
  h.ExchangeType = static_cast<ExchangeType>(p[18]);
  h.Flags = p[19];
  h.MessageID = wire::get32(p + 20);
  h.Length = wire::get32(p + 24);
  return h;
}

namespace {

// Walks the generic payload chain that starts with type `next`. Each payload costs at
// least 4 octets, so the number of records is bounded by the buffer's size.
base::Result<std::vector<RawPayload>> parseChain(PayloadType next, ByteView buf) {
  std::vector<RawPayload> out;
  size_t off = 0;
  // A Next Payload of 0 ends the walk, and octets after that point are ignored.
  while (next != PayloadType::None) {
    size_t left = buf.size() - off;
    if (left < kGenericHeaderLen) {
      return base::Fail(wire::truncated(fmt::format("{} payload header", next), kGenericHeaderLen, left));
    }
    const uint8_t* p = buf.data() + off;
    size_t len = wire::get16(p + 2);
    // The length includes the 4-octet header. A smaller value would make the body size below wrap
    // around, and 0 would keep the walk on the same payload forever.
    if (len < kGenericHeaderLen || len > left) {
      return base::Fail(base::Errorf("payload: bad length {} for {}", len, next));
    }
    out.push_back(RawPayload{next, (p[1] & 0x80) != 0, buf.subspan(off + kGenericHeaderLen, len - kGenericHeaderLen)});
    // The Next Payload of SK/SKF names the first payload inside the encrypted data.
    if (next == PayloadType::SK || next == PayloadType::SKF) break;
    next = static_cast<PayloadType>(p[0]);
    off += len;
  }
  return out;
}

}  // namespace

base::Result<Message> ParseMessage(ByteView buf) {
  auto h = ParseHeader(buf);
  if (!h) return base::Fail(h.error());
  // Must match exactly, so both a cut message and one with octets appended are refused before the
  // chain is read.
  if (h->Length != buf.size()) {
    return base::Fail(base::Errorf("payload: header length {} != buffer length {}", h->Length, buf.size()));
  }
  auto chain = parseChain(h->NextPayload, buf.subspan(kHeaderLen));
  if (!chain) return base::Fail(chain.error());
  return Message{*h, std::move(*chain)};
}

// Returns the first match in message order. The record is a copy, but its Body still points into
// the parsed buffer.
std::optional<RawPayload> Message::Find(PayloadType t) const {
  for (const RawPayload& p : Payloads) {
    if (p.Type == t) return p;
  }
  return std::nullopt;
}

std::vector<RawPayload> Message::FindAll(PayloadType t) const {
  std::vector<RawPayload> out;
  for (const RawPayload& p : Payloads) {
    if (p.Type == t) out.push_back(p);
  }
  return out;
}

// Appends a payload and links it from the one before. After a 1-octet SA, lastNext_ is 0 and the
// buffer holds 5 octets; adding KE writes 34 at offset 0 and moves lastNext_ to 5. The first
// payload has no predecessor, so its type is kept in first_.
void Builder::Add(PayloadType type, bool critical, ByteView body) {
  if (added_) {
    buf_[lastNext_] = static_cast<uint8_t>(type);
  } else {
    first_ = type;
    added_ = true;
  }
  lastNext_ = buf_.size();
  // Next Payload starts as 0, which ends the chain correctly if nothing more is added.
  wire::put8(buf_, 0);
  wire::put8(buf_, critical ? 0x80 : 0x00);
  wire::put16(buf_, static_cast<uint16_t>(body.size() + kGenericHeaderLen));
  wire::append(buf_, body);
}

}  // namespace kestrune::payload
