// The control channel as the service and the tray read it from the other end: the stream
// goes through the MessageReader in reads of varying size and is checked against a plain
// model that cuts the whole stream at once (the same objects in the same order, the same
// kind of end, none longer than the maximum). Every object is then decoded as a request
// and as a response; whatever decodes must encode to a message that decodes to the same.
//
// Input: octet 0: the reader's buffer (1 to 64 octets); octet 1: its maximum message
// (16 octets a step, 2 to 4082); octet 2: seeds the read sizes. The rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kestrunetray/ipc.h"
#include "fuzz/payload/fuzz_check.h"

using namespace kestrune;
using namespace kestrune::app;

namespace {

enum class End { Eof, UnexpectedEof, NotObject, TooLarge };

// Hands out the stream in pieces of 1 to 128 octets, never more than the reader asks for.
class ChunkConn : public Conn {
 public:
  ChunkConn(std::string_view stream, uint32_t seed) : stream_(stream), seed_(seed) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (stream_.empty()) return size_t{0};
    seed_ = seed_ * 1103515245u + 12345u;
    size_t n = std::min({buf.size(), stream_.size(), static_cast<size_t>(1 + (seed_ >> 16) % 128)});
    std::memcpy(buf.data(), stream_.data(), n);
    stream_.remove_prefix(n);
    return n;
  }
  base::Error Write(std::string_view) override { return {}; }
  void SetReadDeadline(std::optional<base::Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<base::Clock::time_point>) override {}
  void Close() override {}

 private:
  std::string_view stream_;
  uint32_t seed_;
};

End classify(const base::Error& e) {
  const std::string& m = e.message();
  if (m == "EOF") return End::Eof;
  if (m == "unexpected EOF") return End::UnexpectedEof;
  if (m == "message does not start with an object") return End::NotObject;
  FUZZ_CHECK(m == "message too large");
  return End::TooLarge;
}

// The framing rules written plainly: white space, then an object whose braces and brackets
// balance outside strings, at most `max` octets long.
End model(std::string_view s, size_t max, std::vector<std::string>& out) {
  size_t i = 0;
  for (;;) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) i++;
    if (i == s.size()) return End::Eof;
    if (s[i] != '{') return End::NotObject;
    size_t start = i++;
    int depth = 1;
    bool inString = false, escaped = false;
    for (;; i++) {
      if (i == s.size()) return End::UnexpectedEof;
      if (i - start + 1 > max) return End::TooLarge;
      char c = s[i];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
    out.emplace_back(s.substr(start, i + 1 - start));
    i++;
  }
}

bool sameRequest(const request& a, const request& b) {
  return a.Op == b.Op && a.Settings == b.Settings && a.PSK == b.PSK && a.Reconnect == b.Reconnect;
}

void decodeBoth(std::string_view msg) {
  request req;
  if (!decodeRequest(msg, req)) {
    std::string again = encodeRequest(req);
    FUZZ_CHECK(!again.empty() && again.back() == '\n');
    request back;
    FUZZ_CHECK(!decodeRequest(again, back));
    FUZZ_CHECK(sameRequest(req, back));
  }
  response resp;
  if (!decodeResponse(msg, resp)) {
    std::string again = encodeResponse(resp);
    response back;
    FUZZ_CHECK(!decodeResponse(again, back));
    FUZZ_CHECK(resp == back);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t bufferSize = 1 + data[0] % 64;
  const size_t maxMessage = 2 + static_cast<size_t>(data[1]) * 16;
  std::string_view stream(reinterpret_cast<const char*>(data + 3), size - 3);

  std::vector<std::string> want;
  const End wantEnd = model(stream, maxMessage, want);

  ChunkConn conn(stream, data[2]);
  MessageReader reader(conn, bufferSize, maxMessage);
  std::vector<std::string> got;
  End gotEnd;
  for (;;) {
    auto msg = reader.Next();
    if (!msg) {
      gotEnd = classify(msg.error());
      break;
    }
    FUZZ_CHECK(msg->size() <= maxMessage);
    FUZZ_CHECK(msg->size() >= 2 && msg->front() == '{');
    got.push_back(std::move(*msg));
    // More objects than octets would mean a reader that returns without reading.
    FUZZ_CHECK(got.size() <= stream.size());
  }
  FUZZ_CHECK(gotEnd == wantEnd);
  FUZZ_CHECK(got == want);
  for (const std::string& m : got) decodeBoth(m);
  decodeBoth(stream);
  return 0;
}
