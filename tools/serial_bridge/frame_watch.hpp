// The frames in a WebSocket client's bytes, followed from the bytes alone (RFC 6455, section 5.2),
// to tell when a message is pending: from the first byte of its first data frame's header to the
// last byte of its final frame. Control frames (ping, pong, close), whether between a message's
// fragments or between messages, neither begin nor end one, and an empty fragment is a fragment
// like any other. Nothing is checked here: the WebSocket layer that reads the same bytes refuses
// what is not WebSocket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvo::bridge {

class FrameWatch {
 public:
  // Follows the next size bytes the client sent. True when no message was pending before them or
  // at some point within them: a message pending after them began within them then.
  bool feed(const std::uint8_t* data, std::size_t size);
  bool messagePending() const { return _inMessage; }

 private:
  void frameEnded();

  std::uint8_t _header[14] = {};  // the current frame's header so far: at most 2 + 8 + 4 bytes
  std::size_t _headerHave = 0;
  std::uint64_t _payloadLeft = 0;
  bool _inPayload = false;
  bool _dataFrame = false;  // the current frame is part of a message (text, binary, continuation)
  bool _final = false;      // ... and its last frame
  bool _inMessage = false;
};

}  // namespace kvo::bridge
