// The serial bridge protocol: one JSON object per WebSocket text message. Requests from a port
// (open, write, close, info) and what the bridge sends back (responses, input notifications, the
// info answer). Pure functions, shared by the port, the bridge server and the fuzzers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/kvo_aux/bytes.hpp"
#include "common/kvo_bridge/log_text.hpp"
#include "common/kvo_platform/port_record.hpp"

namespace kvo::bridge {

using OrderedJson = nlohmann::ordered_json;

// Largest message either side accepts, in bytes.
inline constexpr std::size_t BRIDGE_MESSAGE_MAX = 1 << 20;

// The text of a JSON value as the bridge expects it: members in their order, ", " between members
// and array items, ": " after a name, every character outside ASCII escaped as \uXXXX (invalid
// UTF-8 becomes U+FFFD).
std::string dumpMessage(const OrderedJson& value);

std::string openRequest(std::string_view device, int baudrate, bool bForce, bool b9bit);
std::string writeRequest(std::string_view device, ByteView buff);
std::string closeRequest(std::string_view device);
std::string infoRequest();

// One message from the bridge, sorted for the port's buffers. A message may be both a response
// and an input notification; one with neither member is ignored (both empty).
struct BridgeMessage {
  std::optional<nlohmann::json> response;  // the whole object, when it has "response"
  bool input = false;                      // it has "action"
  Bytes buff;                              // the input notification's "params" "buff"
};
// Why a message was refused: the reader ends the connection with this text in its record.
struct MessageError {
  std::string what;
};
// Not JSON, not an object, or an input notification without "params"/"buff" or with a value in
// "buff" that is not an integer 0 to 255: an error.
std::variant<BridgeMessage, MessageError> decodeMessage(std::string_view text);

// The "info" array of an info answer as port records, or nothing when the text is not JSON or has
// no "info" array. Entries that are not objects with a text "name" are left out; members of the
// wrong type count as absent; an integer "uuid" becomes lower-case hexadecimal.
std::optional<PortListing> decodeInfoAnswer(std::string_view text);

// The bridge's side.

// One request from a port, as the bridge acts on it. Members of the wrong type count as absent.
struct BridgeRequest {
  std::string action;                 // "open", "write", "close", "info" or another text
  std::optional<std::string> device;  // "params" "device"
  std::optional<std::int64_t> baudrate;  // "params" "baudrate", when an integer
  bool bForce = false;                // "params" "b_force" is true
  bool b9bit = false;                 // "params" "b_9bit" is true
  std::optional<Bytes> buff;          // "params" "buff", when every value is an integer 0 to 255
};
// Why a request was not understood: the bridge answers it with "done": false and this reason.
struct RequestError {
  std::string action;  // the request's action when it had one, else "error"
  std::string what;
};
// Not JSON, not an object or without a text "action": an error. Never throws.
std::variant<BridgeRequest, RequestError> decodeRequest(std::string_view text);

std::string infoAnswer(const PortListing& ports);
std::string response(std::string_view action, bool done);
// A refused request: "done": false and the reason in an "error" member.
std::string refusal(std::string_view action, std::string_view error);
std::string inputNotification(std::string_view device, ByteView buff);


// The host text of a port name split for connecting: scheme, host name, service (port, "80" when
// none) and target path. "wss://" asks for TLS, "ws://" for plain text, neither leaves it to the
// known-bridges file. "[::1]:8765" gives "::1"; nothing for an empty host or a port that is not a
// number.
enum class WsScheme { Unspecified, Plain, Tls };
struct WsAddress {
  WsScheme scheme = WsScheme::Unspecified;
  std::string host;
  std::string service;
  std::string target;  // "/" when the host text has no path
  std::string authority;  // host text before the path, without the scheme: the Host header, HOST:PORT
};
std::optional<WsAddress> parseWsAddress(std::string_view hostText);

}  // namespace kvo::bridge
