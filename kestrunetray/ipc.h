// Control-channel messages and the tray's side of the channel.
//
// Framing: each message is one compact JSON object followed by a line feed. Readers take
// one JSON value at a time from the byte stream and do not rely on the line feed. Every
// request travels on its own connection; only a subscription stays open.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "kestrunetray/pipe.h"
#include "kestrunetray/settings.h"
#include "kestrunetray/vpn.h"

namespace kestrune::app {

struct statusDTO {
  app::State State = app::State::Disconnected;
  std::string Detail;
  friend bool operator==(const statusDTO&, const statusDTO&) = default;
};

// Members written in this order; Settings only when present, PSK only when not empty,
// Reconnect only when true.
struct request {
  std::string Op;
  std::optional<app::Settings> Settings;
  std::string PSK;
  bool Reconnect = false;
};

// Members written in this order; Error only when not empty, Status and Settings only when
// present, HasPSK only when true.
struct response {
  bool OK = false;
  std::string Error;
  std::optional<statusDTO> Status;
  std::optional<app::Settings> Settings;
  bool HasPSK = false;
  friend bool operator==(const response&, const response&) = default;
};

// One message each, ending in a line feed.
std::string encodeRequest(const request& r);
std::string encodeResponse(const response& r);
// Decodes one JSON object; unknown members are ignored, absent ones take zero values, and
// a member of the wrong type fails the whole message.
base::Error decodeRequest(std::string_view text, request& r);
base::Error decodeResponse(std::string_view text, response& r);

// Reads JSON objects one after another from a connection through a buffer of
// `bufferSize` bytes. An object larger than `maxMessage` is an error, as is anything that
// does not start like an object; whitespace between values is skipped.
class MessageReader {
 public:
  MessageReader(Conn& c, size_t bufferSize, size_t maxMessage);
  // The text of the next object.
  base::Result<std::string> Next();

 private:
  Conn& c_;
  size_t bufferSize_;
  size_t maxMessage_;
  std::string buf_;  // bytes read but not yet returned
};

// The time limits of the tray's side.
struct ClientTimes {
  std::chrono::nanoseconds connectTimeout = std::chrono::seconds(3);
  std::chrono::nanoseconds longExchange = std::chrono::seconds(60);  // "connect" and "state"
  std::chrono::nanoseconds shortExchange = std::chrono::seconds(15);  // every other operation
  std::chrono::nanoseconds resubscribePause = std::chrono::seconds(3);
};

constexpr size_t kClientReadBuffer = 4096;
// The tray's bound on one reply or stream message.
constexpr size_t kClientMaxMessage = 1 << 20;

// One exchange on the control channel. A connection failure is the error whose text is
// "Service not reachable – please install the Kestrune service" (in the tray's language)
// with an empty response; a reply with ok false is the response and an error with its text
// (the refusal of a settings change by a user who does not own them in the tray's language).
std::pair<response, base::Error> call(const request& r);
std::pair<response, base::Error> callPipe(const std::string& name, const request& r, const ClientTimes& times = {});

using OnStatus = std::function<void(State, const std::string& detail)>;

// One subscription connection: every status message goes to onStatus until the service
// or the token ends it. When the service cannot be reached, onStatus gets Failed with the
// service-missing text.
void streamStatus(const base::Context& token, const OnStatus& onStatus, const std::string& name = controlPipeName(),
                  const ClientTimes& times = {});
// Keeps a subscription open until the token is tripped, starting a new one a pause after
// each end.
void subscribe(const base::Context& token, const OnStatus& onStatus, const std::string& name = controlPipeName(),
               const ClientTimes& times = {});

}  // namespace kestrune::app
