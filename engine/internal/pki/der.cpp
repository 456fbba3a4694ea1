#include "engine/internal/pki/der.h"

#include <cstring>

namespace kestrune::pki::der {

std::optional<uint8_t> Reader::peekTag() const {
  if (failed_ || pos_ >= in_.size()) return std::nullopt;
  return in_[pos_];
}

std::optional<Element> Reader::next() {
  if (failed_ || pos_ >= in_.size()) return std::nullopt;
  size_t p = pos_;
  uint8_t tag = in_[p++];
  // Universal tag 0 is BER's end-of-contents, which DER never has. libksba reads it as an
  // end tag of no length whatever length follows, takes the content for the next header,
  // and on the error that follows loses (leaks) the parse tree it had built.
  if ((tag & 0x1f) == 0x1f || (tag & 0xdf) == 0 || p >= in_.size()) {
    failed_ = true;
    return std::nullopt;
  }
  size_t len = in_[p++];
  if (len & 0x80) {
    size_t n = len & 0x7f;
    // Lengths of more than 4 octets or indefinite ones never occur in what we read.
    if (n == 0 || n > 4 || in_.size() - p < n || in_[p] == 0) {
      failed_ = true;
      return std::nullopt;
    }
    len = 0;
    for (size_t i = 0; i < n; i++) len = len << 8 | in_[p++];
    if (len < 0x80) {
      failed_ = true;
      return std::nullopt;
    }
  }
  if (in_.size() - p < len) {
    failed_ = true;
    return std::nullopt;
  }
  Element e{tag, in_.subspan(p, len), in_.subspan(pos_, p + len - pos_)};
  pos_ = p + len;
  return e;
}

std::optional<Element> Reader::expect(uint8_t tag) {
  auto t = peekTag();
  if (!t || *t != tag) {
    failed_ = true;
    return std::nullopt;
  }
  return next();
}

std::optional<Element> Reader::optional(uint8_t tag) {
  auto t = peekTag();
  if (!t || *t != tag) return std::nullopt;
  return next();
}

std::optional<ByteView> single(ByteView in, uint8_t tag) {
  Reader r(in);
  auto e = r.expect(tag);
  if (!e || !r.empty()) return std::nullopt;
  return e->content;
}

bool wellFormed(ByteView in, int depth) {
  if (depth > 32) return false;
  Reader r(in);
  while (!r.empty()) {
    auto e = r.next();
    if (!e) return false;
    if ((e->tag & 0x20) && !wellFormed(e->content, depth + 1)) return false;
  }
  return true;
}

std::optional<std::string> oidText(ByteView c) {
  if (c.empty() || c.back() & 0x80) return std::nullopt;
  std::string out;
  uint64_t v = 0;
  bool first = true;
  bool start = true;
  for (uint8_t b : c) {
    if (start && b == 0x80) return std::nullopt;  // non-minimal sub-identifier
    start = false;
    if (v > (UINT64_MAX >> 7)) return std::nullopt;
    v = v << 7 | (b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      uint64_t a = v < 40 ? 0 : (v < 80 ? 1 : 2);
      out += std::to_string(a) + "." + std::to_string(v - a * 40);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
    start = true;
  }
  return out;
}

std::optional<Bytes> unsignedInt(ByteView c) {
  if (c.empty() || c[0] & 0x80) return std::nullopt;
  if (c.size() > 1 && c[0] == 0 && !(c[1] & 0x80)) return std::nullopt;
  size_t i = 0;
  while (i + 1 < c.size() && c[i] == 0) i++;
  if (c.size() == 1 && c[0] == 0) return Bytes{};
  return Bytes(c.begin() + i, c.end());
}

std::optional<int> smallInt(ByteView c) {
  auto u = unsignedInt(c);
  if (!u || u->size() > 3) return std::nullopt;
  int v = 0;
  for (uint8_t b : *u) v = v << 8 | b;
  return v;
}

std::optional<ByteView> bitStringOctets(ByteView c) {
  if (c.empty() || c[0] != 0) return std::nullopt;
  return c.subspan(1);
}

std::optional<AlgorithmIdentifier> algorithm(const Element& seq) {
  if (seq.tag != kSequence) return std::nullopt;
  Reader r(seq.content);
  auto oid = r.expect(kOID);
  if (!oid) return std::nullopt;
  auto text = oidText(oid->content);
  if (!text) return std::nullopt;
  AlgorithmIdentifier a{*text, {}};
  if (!r.empty()) {
    auto p = r.next();
    if (!p || !r.empty()) return std::nullopt;
    a.params = p->full;
  }
  return a;
}

void appendTLV(Bytes& out, uint8_t tag, ByteView content) {
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    uint8_t lenOctets[4];
    int k = 0;
    for (size_t v = n; v; v >>= 8) lenOctets[k++] = static_cast<uint8_t>(v);
    out.push_back(static_cast<uint8_t>(0x80 | k));
    while (k) out.push_back(lenOctets[--k]);
  }
  out.insert(out.end(), content.begin(), content.end());
}

Bytes intContent(ByteView u) {
  size_t i = 0;
  while (i < u.size() && u[i] == 0) i++;
  Bytes out;
  if (i == u.size() || u[i] & 0x80) out.push_back(0);
  out.insert(out.end(), u.begin() + i, u.end());
  return out;
}

namespace {

int b64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Base64 with whitespace ignored and the padding required.
bool decodeBase64(std::string_view s, Bytes& out) {
  uint32_t acc = 0;
  int n = 0;
  int pad = 0;
  for (char ch : s) {
    uint8_t c = static_cast<uint8_t>(ch);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      pad++;
      acc <<= 6;
      n++;
    } else {
      int v = b64Value(c);
      if (v < 0 || pad) return false;
      acc = acc << 6 | static_cast<uint32_t>(v);
      n++;
    }
    if (n == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      if (pad < 2) out.push_back(static_cast<uint8_t>(acc >> 8));
      if (pad < 1) out.push_back(static_cast<uint8_t>(acc));
      if (pad > 2) return false;
      acc = 0;
      n = 0;
    }
  }
  if (n != 0) return false;
  return true;
}

std::string_view trimEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::vector<PemBlock>> pemBlocks(ByteView text, bool& bad) {
  bad = false;
  std::string_view s(reinterpret_cast<const char*>(text.data()), text.size());
  if (s.find("-----BEGIN ") == std::string_view::npos) return std::nullopt;
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  while (true) {
    size_t b = s.find("-----BEGIN ", pos);
    if (b == std::string_view::npos) break;
    size_t labelStart = b + 11;
    size_t labelEnd = s.find("-----", labelStart);
    if (labelEnd == std::string_view::npos) break;
    std::string label(s.substr(labelStart, labelEnd - labelStart));
    size_t bodyStart = s.find('\n', labelEnd);
    if (bodyStart == std::string_view::npos) break;
    bodyStart++;
    std::string endLine = "-----END " + label + "-----";
    size_t e = s.find(endLine, bodyStart);
    if (e == std::string_view::npos) {
      bad = true;
      return std::nullopt;
    }
    std::string_view body = s.substr(bodyStart, e - bodyStart);
    PemBlock blk;
    blk.label = label;
    // RFC 1421 headers ("Proc-Type: 4,ENCRYPTED") end with an empty line.
    if (size_t colon = body.find(':'), nl = body.find('\n'); colon != std::string_view::npos && colon < nl) {
      size_t end = body.find("\n\n");
      size_t endCR = body.find("\n\r\n");
      size_t hdrEnd = std::min(end, endCR);
      if (hdrEnd == std::string_view::npos) {
        bad = true;
        return std::nullopt;
      }
      std::string_view headers = body.substr(0, hdrEnd);
      blk.encrypted = headers.find("ENCRYPTED") != std::string_view::npos;
      body = body.substr(body.find('\n', hdrEnd + 1) + 1);
    }
    if (!blk.encrypted && !decodeBase64(trimEnd(body), blk.data)) {
      wipe(blk.data);
      bad = true;
      return std::nullopt;
    }
    blocks.push_back(std::move(blk));
    pos = e + endLine.size();
  }
  return blocks;
}

void wipe(void* p, size_t n) {
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; i++) v[i] = 0;
}

}  // namespace kestrune::pki::der
