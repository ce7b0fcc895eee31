// Random text as one request to the serial bridge: the server's decoding before it acts. A request
// is refused with a reason or decoded; a decoded write's bytes go out again in the client's own
// text and come back the same, and the text as a log record shows only printable ASCII.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/kvo_serialport/bridge_protocol.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Anything thrown out of here ends the run, so "never throws" needs no check of its own.
  const auto decoded = bridge::decodeRequest(text);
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
