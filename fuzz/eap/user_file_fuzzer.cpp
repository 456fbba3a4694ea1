// The gateway's EAP user file (-eap-users). Its errors name the line, never a hash: the same
// text with every hash field's octets changed (a hex digit into another hex digit, any
// other octet into another that is neither a hex digit, a colon nor white space) must give
// the same answer, error texts and causes alike. A file that parses holds each user with
// the octets its hash spells.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/internal/ikev2/eap/server.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune;
using namespace kestrune::eap;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char maskOctet(char c) {
  if (c >= '0' && c <= '9') return static_cast<char>('0' + (c - '0' + 7) % 10);
  if (c >= 'a' && c <= 'f') return static_cast<char>('a' + (c - 'a' + 1) % 6);
  if (c >= 'A' && c <= 'F') return static_cast<char>('A' + (c - 'A' + 1) % 6);
  if (blank(c) || c == ':' || c == '\n') return c;
  auto u = static_cast<unsigned char>(c);
  do u = static_cast<unsigned char>(u + 1);
  while (hexValue(static_cast<char>(u)) >= 0 || blank(static_cast<char>(u)) || u == ':' || u == '\n');
  return static_cast<char>(u);
}

struct Field {
  std::string_view name, hash;
  size_t hashAt;  // where the hash field starts in the text
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Each line's name and hash field as the format describes them (the last colon ends the
// name), comment and blank lines left out, lines without a colon as an empty field.
std::vector<Field> fields(std::string_view text) {
  std::vector<Field> out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    size_t lineAt = at;
    at = end + 1;
    std::string_view t = trim(line);
    if (t.empty() || t.starts_with('#')) continue;
    size_t sep = line.rfind(':');
    if (sep == std::string_view::npos) {
      out.push_back({t, {}, end});
      continue;
    }
    out.push_back({trim(line.substr(0, sep)), line.substr(sep + 1), lineAt + sep + 1});
  }
  return out;
}

void allText(const base::Error& e, std::vector<std::string>& out) {
  out.push_back(e.message());
  for (const base::Error& c : e.causes()) allText(c, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string masked(text);
  const std::vector<Field> fs = fields(text);
  for (const Field& f : fs) {
    for (size_t i = 0; i < f.hash.size(); i++) masked[f.hashAt + i] = maskOctet(masked[f.hashAt + i]);
  }
  auto users = ParseUserFile(text);
  auto other = ParseUserFile(masked);
  FUZZ_CHECK(users.has_value() == other.has_value());
  if (!users) {
    std::vector<std::string> a, b;
    allText(users.error(), a);
    allText(other.error(), b);
    FUZZ_CHECK(a == b);
    return 0;
  }
  // Every line counted once, each with its own octets; masking changed every one of them.
  FUZZ_CHECK(users->size() == fs.size() && other->size() == fs.size());
  for (const Field& f : fs) {
    auto it = users->find(f.name);
    FUZZ_CHECK(it != users->end());
    std::string_view h = trim(f.hash);
    FUZZ_CHECK(h.size() == 32 && it->second.size() == 16);
    for (size_t i = 0; i < 16; i++) {
      FUZZ_CHECK(it->second[i] == (hexValue(h[2 * i]) << 4 | hexValue(h[2 * i + 1])));
    }
    auto mt = other->find(f.name);
    FUZZ_CHECK(mt != other->end() && mt->second != it->second);
  }
  return 0;
}
