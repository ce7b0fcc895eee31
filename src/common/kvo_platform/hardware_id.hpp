// The USB identity inside a Windows device identifier, the text SetupAPI gives for a serial port's
// device and its parent: "USB\VID_10C4&PID_EA60\0123ABCD" (an instance id with the serial
// number), "USB\VID_10C4&PID_EA60&REV_0100" (a hardware id), "USB\VID_2341&PID_0043&MI_00\6&1A2B&0&0000"
// (one interface of a composite device) or FTDI's bus driver's "FTDIBUS\VID_0403+PID_6001+A50285BIA\0000".
// Plain text handling, so it is built and tested on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvo {

// The longest device identifier Windows makes (MAX_DEVICE_ID_LEN), in characters.
inline constexpr std::size_t DEVICE_ID_MAX = 200;

struct UsbHardwareId {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  // The USB serial number as the device reports it; absent when the text has none: a hardware id,
  // a composite device's interface, or an instance the system numbered itself ("6&1A2B&0&0000"),
  // which it does for a device without a serial number.
  std::optional<std::string> serial;
  // MI_nn: the interface of a composite device; its serial number is its parent device's.
  std::optional<int> interface;
  bool operator==(const UsbHardwareId&) const = default;
};

// The USB identity of a device identifier; nothing for any other text: another bus, a compatible
// id ("USB\Class_02"), identifiers that are not exactly 4 hexadecimal digits, a text longer than
// DEVICE_ID_MAX or with control characters. Case is ignored in the names; the serial number is
// kept as written. Never throws (but std::bad_alloc).
std::optional<UsbHardwareId> parseUsbHardwareId(std::string_view text);

}  // namespace kvo
