// The gateway's pre-shared key table (the -psk-file text). Its errors name the line, never
// a key: the same text with every key's octets changed (white space, colons and line ends
// kept where they are) must give the same answer, error texts and causes alike. A table
// that parses hands each listed identity the key of its line and every other peer the
// key of the "*" line.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/run_cmd.h"
#include "engine/ikev2/config.h"
#include "engine/ikev2/server.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune;

namespace {

constexpr std::string_view kSep = " : ";

bool kept(unsigned char c) { return c == ' ' || c == ':' || std::isspace(c); }

// Another octet in every position the reader takes as a key.
std::string maskKeys(std::string_view text) {
  std::string out(text);
  auto mask = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; i++) {
      auto c = static_cast<unsigned char>(out[i]);
      if (kept(c)) continue;
      do c = static_cast<unsigned char>(c + 1); while (kept(c));
      out[i] = static_cast<char>(c);
    }
  };
  std::string_view body = text;
  while (body.ends_with('\n') || body.ends_with('\r')) body.remove_suffix(1);
  if (body.find('\n') == std::string_view::npos && body.find(kSep) == std::string_view::npos) {
    mask(0, body.size());
    return out;
  }
  for (size_t at = 0; at < body.size();) {
    size_t end = body.find('\n', at);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(at, end - at);
    if (size_t sep = line.find(kSep); sep != std::string_view::npos) mask(at + sep + kSep.size(), end);
    at = end + 1;
  }
  return out;
}

void allText(const base::Error& e, std::vector<std::string>& out) {
  out.push_back(e.message());
  for (const base::Error& c : e.causes()) allText(c, out);
}

struct Line {
  std::string id;
  std::string key;
};

// The key lines of a table that parsed, read plainly.
std::vector<Line> lines(std::string_view text) {
  std::vector<Line> out;
  while (text.ends_with('\n') || text.ends_with('\r')) text.remove_suffix(1);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view t = base::trimSpace(line);
    if (t.empty() || t.starts_with('#')) continue;
    size_t sep = line.find(kSep);
    FUZZ_CHECK(sep != std::string_view::npos);
    out.push_back({std::string(base::trimSpace(line.substr(0, sep))), std::string(line.substr(sep + kSep.size()))});
  }
  return out;
}

responder::Bytes bytes(std::string_view s) { return responder::Bytes(s.begin(), s.end()); }

void checkTable(std::string_view text, const responder::PSKLookup& lookup) {
  std::string_view body = text;
  while (body.ends_with('\n') || body.ends_with('\r')) body.remove_suffix(1);
  const ike::Identity stranger{static_cast<uint8_t>(payload::IDType::ID_KEY_ID), bytes("\xff no line names this \xff")};
  if (body.find('\n') == std::string_view::npos && body.find(kSep) == std::string_view::npos) {
    FUZZ_CHECK(lookup(stranger) == bytes(body));
    return;
  }
  std::optional<responder::Bytes> other;
  bool strangerListed = false;
  for (const Line& l : lines(text)) {
    if (l.id == "*") {
      other = bytes(l.key);
      continue;
    }
    auto id = ikev2::parseIdentity(l.id);
    FUZZ_CHECK(id.has_value());
    FUZZ_CHECK(lookup(*id) == bytes(l.key));
    strangerListed |= *id == stranger;
  }
  if (!strangerListed) FUZZ_CHECK(lookup(stranger) == other);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string masked = maskKeys(text);
  auto table = ikev2::parsePSKTable(text);
  auto other = ikev2::parsePSKTable(masked);
  FUZZ_CHECK(table.has_value() == other.has_value());
  if (!table) {
    std::vector<std::string> a, b;
    allText(table.error(), a);
    allText(other.error(), b);
    FUZZ_CHECK(a == b);
    return 0;
  }
  checkTable(text, *table);
  checkTable(masked, *other);
  return 0;
}
