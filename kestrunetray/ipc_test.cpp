/*
 * Pins down the JSON wire format and the splitting of a byte stream into messages. The message
 * tests compare encoded requests and responses with literal text, so member names and order are
 * part of the contract, then decode that text again. The reader tests feed a MessageReader from an
 * in-memory Conn and collect messages until Next fails. A normal end of stream is also such a
 * failure, with the text "EOF".
 */
#include "kestrunetray/ipc.h"

#include <gtest/gtest.h>

#include <deque>

namespace kestrune::app {
namespace {

TEST(Messages, MembersInOrderAndOmittedWhenEmpty) {
  struct Case {
    const char* name;
    request req;
    std::string want;
  };
  const Settings s{"vpn.example.org", "pc-1", true, false};
  const std::vector<Case> kCases = {
      {"state", {.Op = "state"}, R"({"op":"state"})"},
      {"empty op still written", {}, R"({"op":""})"},
      {"save without key",
       {.Op = "save", .Settings = s},
       R"({"op":"save","settings":{"server":"vpn.example.org","localId":"pc-1","connectOnStart":true,"startWithWindows":false}})"},
      {"save with key and reconnect",
       {.Op = "save", .Settings = s, .PSK = "k\"ey", .Reconnect = true},
       R"({"op":"save","settings":{"server":"vpn.example.org","localId":"pc-1","connectOnStart":true,"startWithWindows":false},"psk":"k\"ey","reconnect":true})"},
  };
  for (const auto& c : kCases) {
    // The encoder ends a message with a newline; the decoder below is given the text without one.
    EXPECT_EQ(encodeRequest(c.req), c.want + "\n") << c.name;
    request back;
    ASSERT_FALSE(decodeRequest(c.want, back)) << c.name;
    // Encoding the decoded request again shows up any member lost or altered on the way, without
    // comparing structs.
    EXPECT_EQ(encodeRequest(back), c.want + "\n") << c.name;
  }
}

TEST(Messages, ResponsesInOrderAndOmittedWhenEmpty) {
  struct Case {
    response resp;
    std::string want;
  };
  // An unset optional is left out, but a set one is written even when its fields are all defaults,
  // as the last case shows with state 0 and an empty detail.
  const std::vector<Case> kCases = {
      {{.OK = true}, R"({"ok":true})"},
      {{.OK = false, .Error = "unknown op ping"}, R"({"ok":false,"error":"unknown op ping"})"},
      {{.OK = true, .Status = statusDTO{State::Connected, "IP 10.20.30.201"}},
       R"({"ok":true,"status":{"state":2,"detail":"IP 10.20.30.201"}})"},
      {{.OK = true, .Status = statusDTO{}, .Settings = Settings{}, .HasPSK = true},
       R"({"ok":true,"status":{"state":0,"detail":""},"settings":{"server":"","localId":"","connectOnStart":false,"startWithWindows":true},"hasPsk":true})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(encodeResponse(c.resp), c.want + "\n");
    response back;
    ASSERT_FALSE(decodeResponse(c.want, back)) << c.want;
    EXPECT_EQ(back, c.resp) << c.want;
  }
}

TEST(Messages, UnknownMembersIgnoredAbsentOnesZero) {
  request r;
  ASSERT_FALSE(decodeRequest(R"({"extra":[1,{"a":2}],"op":"save","settings":{"server":"a","x":1}})", r));
  EXPECT_EQ(r.Op, "save");
  ASSERT_TRUE(r.Settings.has_value());
  // On the wire an absent member is its zero value, unlike in config.json.
  EXPECT_EQ(*r.Settings, (Settings{"a", "", false, false}));
  EXPECT_TRUE(r.PSK.empty());
  EXPECT_FALSE(r.Reconnect);

  // r still holds "save" and settings from the first call, so the checks below pass only if
  // decoding clears old values.
  ASSERT_FALSE(decodeRequest(R"({"settings":null,"psk":null})", r));
  EXPECT_EQ(r.Op, "");
  EXPECT_FALSE(r.Settings.has_value());
}

TEST(Messages, MalformedOnesFailWithoutQuotingTheInput) {
  const std::vector<std::string> kCases = {
      "", "{", "[1]", "5", R"({"op":5})", R"({"op":"save","settings":"x"})", R"({"op":"save","settings":{"server":1}})",
      R"({"op":"save","reconnect":"yes"})", R"({"op":"save","psk":"secret-key-1"} trailing)",
  };
  for (const auto& c : kCases) {
    request r;
    base::Error e = decodeRequest(c, r);
    ASSERT_TRUE(e) << c;
    // Only the last case contains this key; it fails for the text after the object, and the error
    // must not repeat the key.
    EXPECT_EQ(e.message().find("secret-key-1"), std::string::npos) << e.message();
  }
}

// Hands out scripted chunks, then the end of the stream.
class ScriptedConn final : public Conn {
 public:
  explicit ScriptedConn(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    reads++;
    if (chunks_.empty()) return 0;
    std::string& c = chunks_.front();
    size_t n = std::min(buf.size(), c.size());
    std::copy_n(c.begin(), n, buf.begin());
    // What did not fit in buf stays at the front for the next call. A chunk is dropped once used
    // up, because a result of 0 means the end of the stream.
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    return n;
  }
  base::Error Write(std::string_view) override { return {}; }
  void SetReadDeadline(std::optional<base::Clock::time_point>) override {}
  void SetWriteDeadline(std::optional<base::Clock::time_point>) override {}
  void Close() override {}
  int reads = 0;

 private:
  std::deque<std::string> chunks_;
};

// Returns only when Next fails, so lastError is always set on return.
std::vector<std::string> readAll(MessageReader& r, std::string* lastError) {
  std::vector<std::string> out;
  for (;;) {
    auto m = r.Next();
    if (!m) {
      *lastError = m.error().message();
      return out;
    }
    out.push_back(*m);
  }
}

TEST(MessageReader, OneValueAtATimeWhateverTheChunking) {
  // The detail string holds brackets and an escaped quote, so counting brackets without tracking
  // strings would end the first message early. The last two objects have nothing between them.
  const std::string stream = " {\"ok\":true,\"status\":{\"state\":1,\"detail\":\"a}\\\"{[\"}}\n{\"ok\":false}{\"x\":[{}]}\n";
  const std::vector<std::string> want = {R"({"ok":true,"status":{"state":1,"detail":"a}\"{["}})", R"({"ok":false})",
                                         R"({"x":[{}]})"};
  // Size 1 splits even the escape sequence; the full size delivers all messages in one chunk, so
  // bytes after the first must be kept for later calls.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    std::deque<std::string> parts;
    for (size_t i = 0; i < stream.size(); i += chunk) parts.push_back(stream.substr(i, chunk));
    ScriptedConn c(parts);
    MessageReader r(c, 4096, 1024);
    std::string err;
    EXPECT_EQ(readAll(r, &err), want) << "chunk " << chunk;
    EXPECT_EQ(err, "EOF");
  }
}

TEST(MessageReader, CutOffAndOversizedMessagesFail) {
  struct Case {
    std::string stream;
    size_t max;
    std::string wantErr;
    size_t wantMessages;
  };
  // With max 16, eight digits make 6 + 8 + 2 = 16 bytes and pass; nine make 17 and fail.
  const std::vector<Case> kCases = {
      {R"({"op":"state")", 100, "unexpected EOF", 0},
      {"x{}", 100, "message does not start with an object", 0},
      {R"({"a":"123456789"})", 16, "message too large", 0},
      {R"({"a":"12345678"})", 16, "EOF", 1},  // exactly at the limit
      {std::string(10000, ' ') + "{}", 16, "EOF", 1},  // leading space does not count
  };
  for (const auto& c : kCases) {
    ScriptedConn conn({c.stream});
    MessageReader r(conn, 4, c.max);
    std::string err;
    EXPECT_EQ(readAll(r, &err).size(), c.wantMessages) << c.stream.substr(0, 40);
    EXPECT_EQ(err, c.wantErr) << c.stream.substr(0, 40);
  }
}

TEST(MessageReader, StopsReadingOnceTheSizeLimitIsPassed) {
  std::deque<std::string> chunks(1000, std::string(4096, 'a'));
  chunks.push_front("{\"a\":\"");
  ScriptedConn conn(chunks);
  MessageReader r(conn, 4096, 64 * 1024);
  auto m = r.Next();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "message too large");
  // One read for the 6-byte opening and 16 of 4096 bytes give 65542, just over 65536; that is 17
  // reads, with one to spare.
  EXPECT_LE(conn.reads, 18);
}

}  // namespace
}  // namespace kestrune::app
