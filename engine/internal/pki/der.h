// A strict DER reader for the parts of X.509 and the key formats we read ourselves, plus
// PEM armour and the few DER writers the signatures need. Package-internal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::pki::der {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOID = 0x06;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
// Context-specific tags: kContext | n (primitive), kContextCons | n (constructed).
inline constexpr uint8_t kContext = 0x80;
inline constexpr uint8_t kContextCons = 0xa0;

struct Element {
  uint8_t tag = 0;
  ByteView content;  // the value octets
  ByteView full;     // tag, length and value
};

// Reads elements one after another from a span. Only low tag numbers (< 31) other than
// universal 0 (end-of-contents) and definite, minimally encoded lengths are accepted; any
// fault makes the reader fail for good.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}
  bool empty() const { return pos_ >= in_.size(); }
  bool failed() const { return failed_; }
  // The next element's tag, or nullopt at the end.
  std::optional<uint8_t> peekTag() const;
  // The next element, whatever its tag.
  std::optional<Element> next();
  // The next element if it has tag `tag`.
  std::optional<Element> expect(uint8_t tag);
  // The next element if it has tag `tag`; nothing is consumed otherwise.
  std::optional<Element> optional(uint8_t tag);

 private:
  ByteView in_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// The content of a whole buffer that must be exactly one element with `tag`.
std::optional<ByteView> single(ByteView in, uint8_t tag);

// Whether `in` is a series of elements whose constructed elements, to any depth (at most
// 32), hold well-formed series of elements themselves.
bool wellFormed(ByteView in, int depth = 0);

// OID content octets -> dotted text ("1.2.840.113549.1.1.1"); nullopt when malformed.
std::optional<std::string> oidText(ByteView content);
// An INTEGER's content as an unsigned big-endian number without leading zeros; nullopt
// for negative or non-minimal encodings.
std::optional<Bytes> unsignedInt(ByteView content);
// A small non-negative INTEGER (fits in int); nullopt otherwise.
std::optional<int> smallInt(ByteView content);
// A BIT STRING's octets when it has no unused bits.
std::optional<ByteView> bitStringOctets(ByteView content);

// AlgorithmIdentifier: OID and the DER of the parameters (empty when absent).
struct AlgorithmIdentifier {
  std::string oid;
  ByteView params;
};
std::optional<AlgorithmIdentifier> algorithm(const Element& seq);

// Writers.
void appendTLV(Bytes& out, uint8_t tag, ByteView content);
// An unsigned big-endian number as a DER INTEGER's content (leading zeros dropped, one
// zero added when the top bit is set).
Bytes intContent(ByteView unsignedBE);

// One PEM block: its label, whether its headers say it is encrypted, its decoded octets.
struct PemBlock {
  std::string label;
  bool encrypted = false;
  Bytes data;
};
// All well-formed blocks of a text; nullopt when the input holds no "-----BEGIN ".
// A block whose base64 does not decode ends the search with an error (nullopt + bad=true).
std::optional<std::vector<PemBlock>> pemBlocks(ByteView text, bool& bad);

// Overwrites memory in a way the compiler keeps.
void wipe(void* p, size_t n);
inline void wipe(Bytes& b) {
  wipe(b.data(), b.size());
  b.clear();
}

}  // namespace kestrune::pki::der
