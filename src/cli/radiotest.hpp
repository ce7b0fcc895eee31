// Pieces of the radio test command: the modem request's data, the printout of a RAIL test
// notification and the entry module's big-endian packer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/kvo_aux.hpp"

namespace kvo {

// Low size bytes of data, most significant first; higher bits are dropped. size 0: empty.
Bytes intToBytearrayMsbLsb(std::uint64_t data, std::size_t size = 4);

// Address the modem request names (the adapter takes the string to send over the radio).
inline constexpr std::uint32_t RADIOTEST_MODEM_ADDR = 0xABCD00;
// Serial API command of a RAIL test notification.
inline constexpr std::uint8_t RAIL_TEST_NOTIFICATION_CMD = 0x2A;
// Seconds the flow pauses before the modem request and after the closing soft reset, and adds to
// the test's duration in the other modes.
inline constexpr double RADIOTEST_PAUSE = 0.5;

// The modem test string: the channel followed by 16 fixed bytes (the ninth byte is 0x0F).
Bytes radiotestModemString(std::uint8_t channel);
// Data of the modem request (command 43): address (3 bytes) and string length (2 bytes), most
// significant first, then the string.
Bytes radiotestModemRequest(std::uint8_t channel);

// Prints one frame on reporter as recvIncomingRequest gave it (item 3 the command, 5 the channel index, 6 the
// RSSI, 7 on the data): true for a RAIL test notification, false after "Unknown notification".
// Nothing when the frame is too short for the printout; the lines printed up to that point stay.
std::optional<bool> RailTestFuncPrintNotification(Reporter& reporter, ByteView frame);

// What the printout of one frame says: its text (the lines up to where a short frame ends), the
// verdict (nothing for a frame too short) and the structured reception ("event": "reception":
// the channel index, the RSSI as signed dBm and as the raw byte, the data as hex digits).
struct NotificationReport {
  std::optional<bool> decoded;
  std::string text;
  nlohmann::json record;
};
NotificationReport describeNotification(ByteView frame);

}  // namespace kvo
