// Random text as one request to the serial bridge: the server's decoding before it acts. A request
// is refused with a reason or decoded, exactly as a reading of the whole JSON document reads it;
// a decoded write's bytes go out again in the client's own text and come back the same, and the
// text as a log record shows only printable ASCII.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/kvo_bridge/protocol.hpp"

namespace {

using Json = nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

std::optional<std::int64_t> integerMember(const Json& object, const char* name) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

// The request as read from the whole document: what the streaming decoder must agree with.
std::variant<kvo::bridge::BridgeRequest, kvo::bridge::RequestError> fromDocument(std::string_view text) {
  using kvo::bridge::RequestError;
  const Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded()) return RequestError{"error", "request is not JSON"};
  if (!message.is_object()) return RequestError{"error", "request is not a JSON object"};
  const auto action = message.find("action");
  if (action == message.end() || !action->is_string()) return RequestError{"error", "request without \"action\""};
  kvo::bridge::BridgeRequest request;
  request.action = action->get<std::string>();
  const auto params = message.find("params");
  if (params == message.end() || !params->is_object()) return request;
  if (const auto device = params->find("device"); device != params->end() && device->is_string()) {
    request.device = device->get<std::string>();
  }
  request.baudrate = integerMember(*params, "baudrate");
  const auto flag = [&](const char* name) {
    const auto it = params->find(name);
    return it != params->end() && it->is_boolean() && it->get<bool>();
  };
  request.bForce = flag("b_force");
  request.b9bit = flag("b_9bit");
  if (const auto buff = params->find("buff"); buff != params->end() && buff->is_array()) {
    kvo::Bytes bytes;
    for (const auto& value : *buff) {
      if (!value.is_number_integer()) break;
      if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 255
                                     : value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 255) {
        break;
      }
      bytes.push_back(static_cast<std::uint8_t>(value.get<std::uint64_t>()));
    }
    if (bytes.size() == buff->size()) request.buff = std::move(bytes);
  }
  return request;
}

bool same(const std::variant<kvo::bridge::BridgeRequest, kvo::bridge::RequestError>& a,
          const std::variant<kvo::bridge::BridgeRequest, kvo::bridge::RequestError>& b) {
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<kvo::bridge::RequestError>(&a)) {
    const auto& y = std::get<kvo::bridge::RequestError>(b);
    return x->action == y.action && x->what == y.what;
  }
  const auto& x = std::get<kvo::bridge::BridgeRequest>(a);
  const auto& y = std::get<kvo::bridge::BridgeRequest>(b);
  return x.action == y.action && x.device == y.device && x.baudrate == y.baudrate && x.bForce == y.bForce &&
         x.b9bit == y.b9bit && x.buff == y.buff;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Anything thrown out of here ends the run, so "never throws" needs no check of its own.
  const auto decoded = bridge::decodeRequest(text);
  check(same(decoded, fromDocument(text)));
  if (const auto* error = std::get_if<bridge::RequestError>(&decoded)) {
    check(!error->what.empty());
    check(!error->action.empty());
    // The refusal the server answers with is a response the client reads.
    const auto answer = bridge::decodeMessage(bridge::refusal(error->action, error->what));
    check(std::holds_alternative<bridge::BridgeMessage>(answer) && std::get<bridge::BridgeMessage>(answer).response);
  } else {
    const auto& request = std::get<bridge::BridgeRequest>(decoded);
    if (request.buff) {
      const std::string device = request.device.value_or("");
      const auto again = bridge::decodeRequest(bridge::writeRequest(device, *request.buff));
      const auto* write = std::get_if<bridge::BridgeRequest>(&again);
      check(write != nullptr);
      check(write->action == "write");
      check(write->buff == request.buff);
      // A device name that came in as JSON text is valid UTF-8, so it survives the escaping unchanged.
      check(write->device == device);
    }
  }
  const std::string shown = bridge::escapedForLog(text);
  for (const char c : shown) check(c >= 0x20 && c <= 0x7E);
  return 0;
}
