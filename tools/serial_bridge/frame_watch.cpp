/*
 * Tracks WebSocket frames through bytes that may be cut at any point. The loop in feed alternates
 * between gathering a header and skipping a payload, and frameEnded closes the frame. The partial
 * header, the payload still to come and the message state persist between calls.
 */
#include "frame_watch.hpp"

#include <algorithm>

namespace kvo::bridge {
namespace {

// A header's length from its second byte: 2, the extended payload length, the masking key.
std::size_t headerLength(std::uint8_t second) {
  const unsigned length = second & 0x7Fu;
  return 2 + (length == 126 ? 2 : length == 127 ? 8 : 0) + ((second & 0x80u) ? 4 : 0);
}

std::uint64_t payloadLength(const std::uint8_t* header) {
  const unsigned length = header[1] & 0x7Fu;
  if (length < 126) return length;
  const std::size_t bytes = length == 126 ? 2 : 8;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | header[2 + i];
  return value;
}

}  // namespace

bool FrameWatch::feed(const std::uint8_t* data, std::size_t size) {
  bool idle = !_inMessage;
  std::size_t at = 0;
  while (at < size) {
    if (_inPayload) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(_payloadLeft, size - at));
      _payloadLeft -= n;
      at += n;
      if (_payloadLeft == 0) frameEnded();
      idle = idle || !_inMessage;
      continue;
    }
    if (_headerHave == 0) {
      // Opcodes 0 to 7 carry a message (continuation, text, binary), 8 to 15 are control frames.
      _dataFrame = (data[at] & 0x08u) == 0;
      _final = (data[at] & 0x80u) != 0;
      _inMessage = _inMessage || _dataFrame;
    }
    _header[_headerHave++] = data[at++];
    // The second byte must be in before headerLength can judge it: 0xFE means 2 + 2 + 4 = 8 bytes.
    if (_headerHave < 2 || _headerHave < headerLength(_header[1])) continue;
    _payloadLeft = payloadLength(_header);
    _headerHave = 0;
    _inPayload = true;
    // An empty frame is over with its header; waiting for the payload branch would leave its
    // message pending until another byte came.
    if (_payloadLeft == 0) frameEnded();
    idle = idle || !_inMessage;
  }
  return idle;
}

void FrameWatch::frameEnded() {
  _inPayload = false;
  // The final bit of a ping between two fragments must not end the message around it.
  if (_dataFrame && _final) _inMessage = false;
}

}  // namespace kvo::bridge
