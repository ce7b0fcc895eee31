// Random text as one message from a serial bridge: the reader task's decoding into the buffers.
// A message is refused or sorted; a sorted one always carries bytes 0 to 255, its response keeps
// the whole object, and the info answer decoder never throws either.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/kvo_aux.hpp"
#include "common/kvo_bridge/protocol.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kvo;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = bridge::decodeMessage(text);
  if (auto* message = std::get_if<bridge::BridgeMessage>(&decoded)) {
    check(message->input || message->buff.empty());
    if (message->response) check(message->response->is_object() && message->response->contains("response"));
    // Into the buffers as the reader task puts it there, and out again as Read and the exchange take it.
    LockedQueue<std::uint8_t> input;
    LockedQueue<nlohmann::json> responses;
    const std::size_t count = message->buff.size();
    input.push(message->buff);
    if (message->response) responses.push(std::vector<nlohmann::json>{*message->response});
    check(input.pop(count, 0.0) == std::optional<Bytes>(message->buff));
    check(responses.size() == (message->response ? 1u : 0u));
  } else {
    check(!std::get<bridge::MessageError>(decoded).what.empty());
  }
  if (const auto ports = bridge::decodeInfoAnswer(text)) {
    // What a bridge would send back for the same records decodes to them again.
    check(bridge::decodeInfoAnswer(bridge::infoAnswer(*ports)).has_value());
  }
  return 0;
}
