// The bridge's messages as text, both ways. Requests are built member by member so their layout is
// fixed; decoding never throws out of this file.
#include "common/kvo_bridge/protocol.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace kvo::bridge {
namespace {

using Json = nlohmann::json;

// Returns the text with its quotes, so the format strings below put none around it. The replace
// handler matters because dump throws on invalid UTF-8 by default, and device names and error
// texts come here as raw bytes.
std::string jsonString(std::string_view text) {
  return OrderedJson(std::string(text)).dump(-1, ' ', true, OrderedJson::error_handler_t::replace);
}

// Walks objects and arrays by hand because dump() in its compact form puts no space after a comma
// or colon. Strings go through jsonString, and numbers, booleans and null through dump(). It
// recurses once per nesting level, so the value's depth is also the stack's.
void appendValue(std::string& out, const OrderedJson& value) {
  if (value.is_object()) {
    out += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += jsonString(key);
      out += ": ";
      appendValue(out, member);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ", ";
      first = false;
      appendValue(out, item);
    }
    out += ']';
  } else if (value.is_string()) {
    out += jsonString(value.get_ref<const std::string&>());
  } else {
    out += value.dump();
  }
}

// "[1, 2, 3]" without building a JSON array: a write carries every frame of a transfer.
std::string byteArray(ByteView buff) {
  std::string out;
  // Five bytes per value is the most one can take, three digits and ", ", and two more hold the
  // brackets, so the appends below never reallocate.
  out.reserve(buff.size() * 5 + 2);
  out += '[';
  for (std::size_t i = 0; i < buff.size(); ++i) {
    if (i) out += ", ";
    // A byte has at most three digits, so to_chars cannot run out of room and its error code is
    // not looked at.
    char digits[4];
    const auto end = std::to_chars(digits, digits + sizeof digits, buff[i]).ptr;
    out.append(digits, end);
  }
  out += ']';
  return out;
}

// Expects an integer, which decodeInfoAnswer checks first. The sign is removed in unsigned
// arithmetic because negating INT64_MIN as a signed value would overflow; -255 gives "-ff".
std::string lowerHex(const Json& number) {
  if (number.is_number_unsigned()) return fmt::format("{:x}", number.get<std::uint64_t>());
  const auto value = number.get<std::int64_t>();
  // As Python's format(n, "x") writes a negative number.
  if (value < 0) return "-" + fmt::format("{:x}", 0 - static_cast<std::uint64_t>(value));
  return fmt::format("{:x}", value);
}

// The library stores a number without a minus sign as unsigned, and is_number_integer() is true
// for both kinds. The range test therefore comes before the signed read: 9223372036854775808
// counts as absent instead of turning negative.
std::optional<std::int64_t> integerMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

// Reads a request as it is parsed, without building a DOM: a write carries every frame of a
// transfer, and a DOM of its byte list costs the bridge more than the rest of its work on it.
// Members are taken as a DOM takes them: the last value of a repeated name counts, and only the
// top object's "action" and "params" and the members of "params" are looked at.
class RequestReader : public nlohmann::json_sax<Json> {
 public:
  // Good for one call, after a parse that succeeded, since it moves the members out. The byte list
  // is handed over only while _buffGood holds: [1, 256] leaves the request without a buff, while
  // [] gives one that is present and empty.
  std::variant<BridgeRequest, RequestError> result() {
    if (!_topIsObject) return RequestError{"error", "request is not a JSON object"};
    if (!_action) return RequestError{"error", "request without \"action\""};
    _request.action = std::move(*_action);
    if (_buffGood) _request.buff = std::move(_buff);
    return std::move(_request);
  }

  // The scalar events put their value in a field where one is needed and pass only its kind to
  // value(), which decides from the depth whether it counts. They return true even for a value of
  // the wrong type, as false would stop the parse and make the request look like broken JSON.
  bool null() override { return value(Kind::Other); }
  bool boolean(bool v) override { return value(v ? Kind::True : Kind::Other); }
  bool number_integer(number_integer_t v) override {
    _integer = v;
    return value(Kind::Integer);
  }
  bool number_unsigned(number_unsigned_t v) override {
    _unsigned = v;
    return value(Kind::Unsigned);
  }
  bool number_float(number_float_t, const string_t&) override { return value(Kind::Other); }
  bool string(string_t& v) override {
    // Points into the parser's own string, which holds this text only during the callback, so
    // value() has to take it before returning.
    _string = &v;
    return value(Kind::String);
  }
  bool binary(binary_t&) override { return value(Kind::Other); }
  bool start_object(std::size_t) override {
    // The top object is itself no member, so it only sets the flag. With an array or a scalar at
    // the top the flag stays false, value() ignores everything inside, and result() reports the
    // error.
    if (_depth == 0) _topIsObject = true;
    else value(Kind::Object);
    ++_depth;
    return true;
  }
  bool start_array(std::size_t) override {
    if (_depth > 0) value(Kind::Array);
    ++_depth;
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    // Names are kept at just the two depths whose members count. A name deeper down, or inside a
    // top member other than "params", must not overwrite them, or the next value would be taken
    // for the wrong member.
    if (_depth == 1) _topKey = std::move(name);
    else if (_depth == 2 && _inParams) _paramsKey = std::move(name);
    return true;
  }
  // Returning false makes sax_parse return false rather than throw, which decodeRequest turns into
  // its "not JSON" answer.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Kind { Other, True, Integer, Unsigned, String, Object, Array };

  // One value begins at the current depth (a container's value begins before its depth grows).
  bool value(Kind kind) {
    // For {"action": "write", "params": {"buff": [7, 300]}} the depth is 1 at "params", 2 at
    // "buff" and 3 at the numbers. 7 is appended, then 300 clears _buffGood and later items are
    // skipped. A container among the items clears it too, and its own contents at depth 4 match no
    // branch.
    if (_depth == 1 && _topIsObject) {
      if (_topKey == "action") {
        // A later "action" that is no string clears an earlier good one, so the last value decides
        // even when it is of the wrong type.
        _action = kind == Kind::String ? std::optional<std::string>(std::move(*_string)) : std::nullopt;
      } else if (_topKey == "params") {
        // A new "params" replaces everything an earlier one gave.
        _request = BridgeRequest{};
        _buff.clear();
        _buffGood = false;
        // Set while the depth is still 1; start_object then raises it to 2, where param() takes
        // over. For an array or a scalar it stays false, so nothing inside is read as a parameter.
        _inParams = kind == Kind::Object;
      }
    } else if (_depth == 2 && _inParams) {
      param(kind);
    } else if (_depth == 3 && _inBuff && _buffGood) {
      if (kind == Kind::Unsigned && _unsigned <= 255) {
        _buff.push_back(static_cast<std::uint8_t>(_unsigned));
      } else if (kind == Kind::Integer && _integer >= 0 && _integer <= 255) {  // "-0"
        _buff.push_back(static_cast<std::uint8_t>(_integer));
      } else {
        _buffGood = false;
      }
    }
    return true;
  }

  // Each branch overwrites what an earlier member of the same name left, also when the new value
  // has the wrong type: "baudrate": 9600 followed by "baudrate": "x" ends with no baudrate.
  void param(Kind kind) {
    if (_paramsKey == "device") {
      _request.device = kind == Kind::String ? std::optional<std::string>(std::move(*_string)) : std::nullopt;
    } else if (_paramsKey == "baudrate") {
      if (kind == Kind::Integer) _request.baudrate = _integer;
      else if (kind == Kind::Unsigned && _unsigned <= static_cast<std::uint64_t>(INT64_MAX))
        _request.baudrate = static_cast<std::int64_t>(_unsigned);
      else _request.baudrate.reset();
    } else if (_paramsKey == "b_force") {
      _request.bForce = kind == Kind::True;
    } else if (_paramsKey == "b_9bit") {
      _request.b9bit = kind == Kind::True;
    } else if (_paramsKey == "buff") {
      // Emptied first so that a repeated "buff" does not append to the bytes of the one before.
      _buff.clear();
      _buffGood = kind == Kind::Array;
      _inBuff = _buffGood;
    }
  }

  // Looks at the depth after leaving the container: going from 2 to 1 ends "params", going from 3
  // to 2 ends "buff". Containers nested deeper close without touching either flag.
  bool close() {
    --_depth;
    if (_depth <= 1) _inParams = false;
    if (_depth <= 2) _inBuff = false;
    return true;
  }

  // Number of containers open at the moment: 1 directly inside the top object, 2 inside "params",
  // 3 inside "buff".
  int _depth = 0;
  bool _topIsObject = false;
  std::string _topKey, _paramsKey;
  bool _inParams = false;  // inside the top object's "params" object
  bool _inBuff = false;    // inside its "buff" array
  std::optional<std::string> _action;
  BridgeRequest _request;
  Bytes _buff;
  bool _buffGood = false;  // the last "buff" is an array whose values so far are all byte values
  // This and the next two fields carry a scalar from its event to value(). Only the one matching
  // the kind passed is current; the others may be left from earlier values.
  std::int64_t _integer = 0;
  std::uint64_t _unsigned = 0;
  std::string* _string = nullptr;
};

}  // namespace

std::string dumpMessage(const OrderedJson& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

// Doubled braces are literal ones to fmt, and booleans print as true and false. Device "ttyUSB0"
// at 9600 without flags gives {"action": "open", "params": {"device": "ttyUSB0", "baudrate": 9600,
// "b_force": false, "b_9bit": false}}.
std::string openRequest(std::string_view device, int baudrate, bool bForce, bool b9bit) {
  return fmt::format(R"({{"action": "open", "params": {{"device": {}, "baudrate": {}, "b_force": {}, "b_9bit": {}}}}})",
                     jsonString(device), baudrate, bForce, b9bit);
}

std::string writeRequest(std::string_view device, ByteView buff) {
  return fmt::format(R"({{"action": "write", "params": {{"device": {}, "buff": {}}}}})", jsonString(device),
                     byteArray(buff));
}

std::string closeRequest(std::string_view device) {
  return fmt::format(R"({{"action": "close", "params": {{"device": {}}}}})", jsonString(device));
}

std::string infoRequest() { return R"({"action": "info"})"; }

// Any "action" member marks the message as input; its text is not compared with "input". One bad
// value refuses the whole message, so no part of its bytes is delivered.
std::variant<BridgeMessage, MessageError> decodeMessage(std::string_view text) {
  // With exceptions turned off, a syntax error gives a discarded value, which has to be tested for
  // before anything else is asked of it.
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) return MessageError{"message is not JSON"};
  if (!message.is_object()) return MessageError{"message is not a JSON object"};
  BridgeMessage decoded;
  if (message.contains("action")) {
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return MessageError{"input notification without \"params\""};
    const auto buff = params->find("buff");
    if (buff == params->end() || !buff->is_array()) return MessageError{"input notification without \"buff\""};
    decoded.buff.reserve(buff->size());
    for (const auto& value : *buff) {
      // The unsigned test comes first because is_number_integer() is also true for unsigned
      // values, and a huge one read as signed could wrap into the range.
      const bool isByte = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 255
                          : value.is_number_integer() ? value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 255
                                                      : false;
      if (!isByte) {
        // Only a scalar is shown: a deeply nested value would cost a deep recursion to print.
        const std::string shown = value.is_structured() ? std::string(value.type_name()) : value.dump();
        return MessageError{"input notification with a value that is no byte: " + shown};
      }
      decoded.buff.push_back(static_cast<std::uint8_t>(value.get<std::uint64_t>()));
    }
    decoded.input = true;
  }
  // Comes last because it moves the object away, and the references to "params" and "buff" above
  // point into it.
  if (message.contains("response")) decoded.response = std::move(message);
  return decoded;
}

// One bad entry does not spoil the listing: it is skipped and the rest are kept. An empty "info"
// array gives an empty listing, which differs from the nothing returned for an unusable answer.
std::optional<PortListing> decodeInfoAnswer(std::string_view text) {
  const Json answer = Json::parse(text, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) return std::nullopt;
  const auto info = answer.find("info");
  if (info == answer.end() || !info->is_array()) return std::nullopt;
  PortListing ports;
  for (const auto& entry : *info) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name == entry.end() || !name->is_string()) continue;
    PortRecord record;
    record.name = name->get<std::string>();
    record.vid = integerMember(entry, "vid");
    record.pid = integerMember(entry, "pid");
    if (const auto uuid = entry.find("uuid"); uuid != entry.end()) {
      // A text is taken as it stands and an integer goes through lowerHex, so 255 becomes "ff".
      // Any other type leaves the uuid absent.
      if (uuid->is_string()) record.uuid = uuid->get<std::string>();
      if (uuid->is_number_integer()) record.uuid = lowerHex(*uuid);
    }
    if (const auto description = entry.find("description"); description != entry.end() && description->is_string()) {
      record.description = description->get<std::string>();
    }
    ports.push_back(std::move(record));
  }
  return ports;
}

// Missing ids are written as 0 and a missing description as "", while a missing uuid is left out.
// decodeInfoAnswer therefore reads such ids back as 0, not as absent.
std::string infoAnswer(const PortListing& ports) {
  // Made an array explicitly, so that having no ports gives [] and not null, which
  // decodeInfoAnswer would refuse.
  OrderedJson list = OrderedJson::array();
  for (const auto& port : ports) {
    OrderedJson record;
    record["name"] = port.name;
    record["vid"] = port.vid.value_or(0);
    record["pid"] = port.pid.value_or(0);
    if (port.uuid) record["uuid"] = *port.uuid;
    record["description"] = port.description.value_or("");
    list.push_back(std::move(record));
  }
  OrderedJson answer;
  answer["info"] = std::move(list);
  return dumpMessage(answer);
}

std::string response(std::string_view action, bool done) {
  return fmt::format(R"({{"response": {}, "done": {}}})", jsonString(action), done);
}

std::string refusal(std::string_view action, std::string_view error) {
  return fmt::format(R"({{"response": {}, "done": false, "error": {}}})", jsonString(action), jsonString(error));
}

// Syntax is judged here and the shape of the request in result(), which is reached only when the
// whole text has parsed. Text after the top value also counts as a syntax error.
std::variant<BridgeRequest, RequestError> decodeRequest(std::string_view text) {
  RequestReader reader;
  if (!Json::sax_parse(text, &reader)) return RequestError{"error", "request is not JSON"};
  return reader.result();
}

std::string escapedForLog(std::string_view text, std::size_t limit) {
  std::string out;
  // The limit counts bytes of the input, not of the output. One byte can become four characters,
  // so 200 bytes may give 800 and the "...".
  const std::size_t shown = std::min(text.size(), limit);
  out.reserve(shown + 8);
  for (std::size_t i = 0; i < shown; ++i) {
    // Made unsigned so that bytes from 0x80 up compare and print as 128 to 255 where char is
    // signed.
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > limit) out += "...";
  return out;
}

std::string hostForLog(std::string_view hostText) {
  // A scheme's "//" is not the secret's slash.
  std::size_t from = 0;
  for (const std::string_view scheme : {std::string_view("wss://"), std::string_view("ws://")}) {
    if (hostText.starts_with(scheme)) from = scheme.size();
  }
  const auto slash = hostText.find('/', from);
  // Without a slash, or with nothing after it, there is no secret to hide and the text is returned
  // unchanged.
  if (slash == std::string_view::npos || slash + 1 >= hostText.size()) return std::string(hostText);
  return std::string(hostText.substr(0, slash)) + "/***";
}

std::string portNameForLog(std::string_view portname) {
  // Everything after the first "@" is treated as the host text; a name without one is a local port
  // and is returned whole.
  const auto at = portname.find('@');
  if (at == std::string_view::npos) return std::string(portname);
  return std::string(portname.substr(0, at + 1)) + hostForLog(portname.substr(at + 1));
}

std::string inputNotification(std::string_view device, ByteView buff) {
  return fmt::format(R"({{"action": "input", "params": {{"device": {}, "buff": {}}}}})", jsonString(device),
                     byteArray(buff));
}

std::optional<WsAddress> parseWsAddress(std::string_view hostText) {
  WsAddress address;
  if (hostText.starts_with("wss://")) {
    address.scheme = WsScheme::Tls;
    hostText.remove_prefix(6);
  } else if (hostText.starts_with("ws://")) {
    address.scheme = WsScheme::Plain;
    hostText.remove_prefix(5);
  }
  // The path is split off before any colon is looked for, so a ":" or "]" within it cannot be
  // taken for part of the host or port.
  const auto slash = hostText.find('/');
  const std::string_view authority = hostText.substr(0, slash);
  address.target = slash == std::string_view::npos ? "/" : std::string(hostText.substr(slash));
  address.authority = std::string(authority);
  std::string_view host = authority;
  std::string_view service;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // After the closing bracket only a port may follow: "[::1]x" is refused.
      if (rest.front() != ':') return std::nullopt;
      service = rest.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    service = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // Also reached when the text ends in a bare colon, and the same for each scheme.
  if (service.empty()) service = "80";
  unsigned port = 0;
  // The number is parsed only to check it; the text is what is kept. Comparing end with the end of
  // the text refuses "80a", from which from_chars would accept the 80.
  const auto [end, ec] = std::from_chars(service.data(), service.data() + service.size(), port);
  if (ec != std::errc() || end != service.data() + service.size() || port > 65535) return std::nullopt;
  address.host = std::string(host);
  address.service = std::string(service);
  return address;
}

}  // namespace kvo::bridge
