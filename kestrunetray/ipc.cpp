/*
 * Encodes and decodes the JSON messages of the control channel and runs the client's side of it.
 * callPipe makes one exchange: dial, write a request, read one reply through MessageReader, decode
 * it, close. streamStatus sends "subscribe" and then keeps reading from the same connection,
 * handing each status to a callback, and subscribe restarts it after a pause until the token is
 * tripped. Decoders fill a local object and assign it only at the end, so a failed decode leaves
 * the caller's object untouched.
 */
#include "kestrunetray/ipc.h"

#include <algorithm>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kestrunetray/config.h"
#include "kestrunetray/i18n.h"

namespace kestrune::app {

const base::Error ErrPipeClosed = base::Error::New("use of closed connection");
const base::Error ErrPipeTimeout = base::Error::New("i/o timeout");

namespace {

using ojson = nlohmann::ordered_json;

// An indent of -1 keeps the message on one line. The replace handler substitutes invalid UTF-8,
// where the default handler would throw, for example on a status detail with broken bytes.
std::string compact(const ojson& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

base::Result<nlohmann::json> parseObject(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Fail(base::Error::New(fmt::format("expected an object, found {}", j.type_name())));
    return j;
  } catch (const nlohmann::json::exception& e) {
    // The decoder's message may quote the input, which can hold a key: keep it out.
    (void)e;
    return base::Fail(base::Error::New("malformed JSON message"));
  }
}

// Reads member `name` into out when present and not null; a wrong type is an error.
template <typename T>
base::Error member(const nlohmann::json& j, const char* name, T& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return {};
  bool fits;
  if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else {
    // Accepts signed and unsigned integers but not 3.0, which the parser stores as a
    // floating-point number.
    fits = it->is_number_integer();
  }
  // Names only the member and its type, never the value, since the member may be the key.
  if (!fits) return base::Error::New(fmt::format("member \"{}\" has the wrong type {}", name, it->type_name()));
  out = it->get<T>();
  return {};
}

// `out` is set only after the whole object has been read, so an absent or null member leaves it
// empty.
base::Error settingsMember(const nlohmann::json& j, std::optional<Settings>& out) {
  auto it = j.find("settings");
  if (it == j.end() || it->is_null()) return {};
  Settings s;
  s.StartWithWindows = false;  // absent members take their zero values on the wire
  if (base::Error e = settingsFromJSON(*it, s)) return base::Errorf("member \"settings\": {}", base::wrap(e));
  out = s;
  return {};
}

// The service speaks English; a refusal that the user must take to an administrator is
// shown in the tray's language.
std::string shownError(const std::string& serviceText) {
  auto cat = catalogue();
  auto it = std::ranges::find(cat, std::string_view("msg.notOwner"), &CatalogueEntry::key);
  if (it != cat.end() && it->en == serviceText) return std::string(tr(it->key));
  return serviceText;
}

std::pair<response, base::Error> serviceMissing(base::Error cause) {
  return {response{}, base::Error::Wrapping(std::string(tr("status.serviceMissing")), {std::move(cause)})};
}

}  // namespace

std::string encodeRequest(const request& r) {
  ojson j = ojson::object();
  // ordered_json keeps insertion order, so the order of these statements is the order on the wire.
  j["op"] = r.Op;
  if (r.Settings) j["settings"] = settingsToJSON(*r.Settings);
  if (!r.PSK.empty()) j["psk"] = r.PSK;
  if (r.Reconnect) j["reconnect"] = true;
  return compact(j);
}

std::string encodeResponse(const response& r) {
  ojson j = ojson::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (r.Status) {
    ojson s = ojson::object();
    s["state"] = static_cast<int>(r.Status->State);
    s["detail"] = r.Status->Detail;
    j["status"] = std::move(s);
  }
  if (r.Settings) j["settings"] = settingsToJSON(*r.Settings);
  if (r.HasPSK) j["hasPsk"] = true;
  return compact(j);
}

base::Error decodeRequest(std::string_view text, request& r) {
  auto j = parseObject(text);
  if (!j) return j.error();
  request out;
  // All four members are read before the loop starts; the first error in this order is the one
  // returned.
  for (base::Error e : {member(*j, "op", out.Op), settingsMember(*j, out.Settings), member(*j, "psk", out.PSK),
                        member(*j, "reconnect", out.Reconnect)}) {
    if (e) return e;
  }
  r = std::move(out);
  return {};
}

base::Error decodeResponse(std::string_view text, response& r) {
  auto j = parseObject(text);
  if (!j) return j.error();
  response out;
  for (base::Error e : {member(*j, "ok", out.OK), member(*j, "error", out.Error), settingsMember(*j, out.Settings),
                        member(*j, "hasPsk", out.HasPSK)}) {
    if (e) return e;
  }
  if (auto it = j->find("status"); it != j->end() && !it->is_null()) {
    if (!it->is_object()) return base::Error::New("member \"status\" is not an object");
    int state = 0;
    statusDTO s;
    if (base::Error e = member(*it, "state", state)) return e;
    if (base::Error e = member(*it, "detail", s.Detail)) return e;
    // The number is not checked against the enum, so users of the state must cope with unknown
    // values, as stateColour does with its default branch.
    s.State = static_cast<State>(state);
    out.Status = std::move(s);
  }
  r = std::move(out);
  return {};
}

// Keeps a reference to the connection, which must outlive the reader.
MessageReader::MessageReader(Conn& c, size_t bufferSize, size_t maxMessage)
    : c_(c), bufferSize_(bufferSize), maxMessage_(maxMessage) {}

// Bytes after the returned object stay in buf_ for the next call, so one reader must serve the
// whole connection. For example, with {"a":"}"} followed by a line feed and {"b":1}, the brace at
// index 6 is inside a string and ignored, the one at index 8 brings depth to 0, nine characters
// are returned and the rest is kept.
base::Result<std::string> MessageReader::Next() {
  // Scan for the end of one object: count braces and brackets outside strings. The parser
  // checks everything else once the object is complete.
  size_t start = 0;
  size_t pos = 0;
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  bool begun = false;
  std::string chunk(bufferSize_, '\0');
  for (;;) {
    for (; pos < buf_.size(); pos++) {
      char ch = buf_[pos];
      if (!begun) {
        if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
        if (ch != '{') return base::Fail(base::Error::New("message does not start with an object"));
        begun = true;
        start = pos;
        depth = 1;
        continue;
      }
      // Counts from the opening brace, without leading whitespace. An object of exactly
      // maxMessage_ bytes passes; one more byte fails before the object is complete.
      if (pos - start + 1 > maxMessage_) return base::Fail(base::Error::New("message too large"));
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (ch == '\\') {
          escaped = true;
        } else if (ch == '"') {
          inString = false;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        // Braces and brackets share one counter, so a mismatched pair such as {] ends the scan
        // here and is rejected later by the parser.
        depth++;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) {
          std::string msg = buf_.substr(start, pos + 1 - start);
          buf_.erase(0, pos + 1);
          return msg;
        }
      }
    }
    if (!begun) {
      buf_.clear();  // only whitespace so far
      pos = 0;
    }
    // When an object has begun, start, pos and the string flags carry over, so the scan resumes at
    // the first new byte instead of starting again.
    auto n = c_.Read(chunk);
    if (!n) return base::Fail(n.error());
    // buf_ is empty here only between objects, which tells an orderly end from one in the middle
    // of a message.
    if (*n == 0) return base::Fail(base::Error::New(buf_.empty() ? "EOF" : "unexpected EOF"));
    buf_.append(chunk.data(), *n);
  }
}

std::pair<response, base::Error> call(const request& r) { return callPipe(controlPipeName(), r); }

std::pair<response, base::Error> callPipe(const std::string& name, const request& r, const ClientTimes& times) {
  auto conn = dialPipe(name, times.connectTimeout);
  if (!conn) return serviceMissing(conn.error());
  auto& c = **conn;
  auto limit = (r.Op == "connect" || r.Op == "state") ? times.longExchange : times.shortExchange;
  // One absolute deadline covers the write and all reads together, so a peer that sends slowly
  // cannot extend the exchange.
  auto deadline = base::Clock::now() + limit;
  c.SetReadDeadline(deadline);
  c.SetWriteDeadline(deadline);
  std::pair<response, base::Error> out;
  // The first step that fails sets the error and skips the rest. Only in the last branch, a
  // decoded reply with ok false, is the response filled in beside the error.
  if (base::Error e = c.Write(encodeRequest(r))) {
    out.second = e;
  } else if (auto msg = MessageReader(c, kClientReadBuffer, kClientMaxMessage).Next(); !msg) {
    out.second = msg.error();
  } else if (base::Error d = decodeResponse(*msg, out.first)) {
    out.second = d;
  } else if (!out.first.OK) {
    out.second = base::Error::New(shownError(out.first.Error));
  }
  c.Close();
  return out;
}

void streamStatus(const base::Context& token, const OnStatus& onStatus, const std::string& name,
                  const ClientTimes& times) {
  auto conn = dialPipe(name, times.connectTimeout);
  if (!conn) {
    onStatus(State::Failed, std::string(tr("status.serviceMissing")));
    return;
  }
  // Shared with the token's callback, so the connection still exists if the callback runs.
  std::shared_ptr<Conn> c = *conn;
  {
    // Tripping the token closes the connection, which ends a blocked read.
    base::Registration closeOnDone = token.OnDone([c] { c->Close(); });
    // Unlike callPipe, this sets no deadline, because the next status change may be a long time
    // away.
    if (!c->Write(encodeRequest(request{.Op = "subscribe"}))) {
      MessageReader reader(*c, kClientReadBuffer, kClientMaxMessage);
      for (;;) {
        auto msg = reader.Next();
        // End of stream, a read error and a malformed message all end the stream quietly;
        // subscribe then starts a new one.
        if (!msg) break;
        response resp;
        if (decodeResponse(*msg, resp)) break;
        // Messages without a status are skipped.
        if (resp.Status) onStatus(resp.Status->State, resp.Status->Detail);
      }
    }
  }
  // After a tripped token this is a second Close on the same connection, which Conn::Close has to
  // tolerate.
  c->Close();
}

void subscribe(const base::Context& token, const OnStatus& onStatus, const std::string& name,
               const ClientTimes& times) {
  while (!token.Done()) {
    streamStatus(token, onStatus, name, times);
    // The pause also follows a failed dial, so while the service is unreachable onStatus receives
    // Failed once per round. A trip during the pause ends the loop at once.
    if (token.WaitFor(times.resubscribePause)) return;
  }
}

}  // namespace kestrune::app
