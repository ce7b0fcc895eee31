// Status codes of the Thread link, shared by the HDLC-lite framer, the Spinel layer and the adapter
// connection.
#pragma once

#include <string_view>

namespace kvo {

enum OpenThreadStatus : int {
  STATUS_SUCCESS = 0,             // exchange completed and parsed
  STATUS_WRONG_LEN = 1,           // the answer is shorter than 3 bytes
  STATUS_NOT_ASK = 2,             // defined; the link never produces it
  STATUS_UNKNOWN_CMD = 3,         // defined; the link never produces it
  STATUS_INVALID_CRC = 4,         // the frame failed the FCS test
  STATUS_TIMEOUT = 5,             // no frame before the response time-out
  STATUS_NO_CMP_KEY = 6,          // the answer does not carry the expected property key
  STATUS_WRONG_LEN_PAYLOAD = 7,   // get: value length differs; set: bytes follow LAST_STATUS
  STATUS_DECODE_KEY = 8,          // reserved: unreadable property key
  STATUS_PAYLOAD_NONE = 9,        // nothing after the command, or after the key
  STATUS_DECODE_CMD = 10,         // reserved: unreadable command or LAST_STATUS value
  STATUS_LAST_STATUS = 11,        // a set was answered with a LAST_STATUS other than OK
  STATUS_CPC = 12,                // defined; the link never produces it
};

// The constant's name ("STATUS_TIMEOUT"), or "UNKNOWN" for a value outside 0..12.
std::string_view statusName(int status);

}  // namespace kvo
