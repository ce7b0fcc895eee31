// Device identifiers are "<enumerator>\<device id>\<instance id>". The USB enumerator joins the
// device id's fields with '&', FTDI's bus driver with '+' and puts the serial number there.
#include "common/kvo_platform/hardware_id.hpp"

#include <algorithm>

namespace kvo {
namespace {

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return upper(a) == upper(b); });
}

// Exactly `digits` hexadecimal digits after the name ("VID_", "MI_"), else nothing.
std::optional<unsigned> hexField(std::string_view field, std::string_view name, std::size_t digits) {
  if (!startsWithNoCase(field, name) || field.size() != name.size() + digits) return std::nullopt;
  unsigned value = 0;
  for (char c : field.substr(name.size())) {
    const char u = upper(c);
    unsigned digit = 0;
    if (u >= '0' && u <= '9') {
      digit = static_cast<unsigned>(u - '0');
    } else if (u >= 'A' && u <= 'F') {
      digit = static_cast<unsigned>(u - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Splits off the text before the first separator; the rest follows it (empty at the end).
std::string_view nextField(std::string_view& rest, char separator) {
  const auto at = rest.find(separator);
  const std::string_view field = rest.substr(0, at);
  rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
  return field;
}

// The system numbers an instance itself ("6&1A2B3C&0&0000") when the device has no serial number;
// '&' never occurs in a serial number it passes on.
bool isSerialNumber(std::string_view text) { return !text.empty() && text.find('&') == std::string_view::npos; }

// "A&&B", "&A", "A&": a field is missing.
bool hasEmptyField(std::string_view text, char separator) {
  const char twice[] = {separator, separator};
  return text.empty() || text.front() == separator || text.back() == separator ||
         text.find(std::string_view(twice, 2)) != std::string_view::npos;
}

struct Ids {
  std::uint16_t vid, pid;
};

// "VID_hhhh<sep>PID_hhhh" at the start of the device id; the fields after it stay in rest.
std::optional<Ids> vidPid(std::string_view& rest, char separator) {
  if (hasEmptyField(rest, separator)) return std::nullopt;
  const auto vid = hexField(nextField(rest, separator), "VID_", 4);
  if (!vid) return std::nullopt;
  const auto pid = hexField(nextField(rest, separator), "PID_", 4);
  if (!pid) return std::nullopt;
  return Ids{static_cast<std::uint16_t>(*vid), static_cast<std::uint16_t>(*pid)};
}

std::optional<UsbHardwareId> usbId(std::string_view deviceId, std::optional<std::string_view> instance) {
  std::string_view rest = deviceId;
  const auto ids = vidPid(rest, '&');
  if (!ids) return std::nullopt;
  UsbHardwareId out{ids->vid, ids->pid, std::nullopt, std::nullopt};
  while (!rest.empty()) {
    const std::string_view field = nextField(rest, '&');
    if (hexField(field, "REV_", 4)) continue;
    const auto mi = hexField(field, "MI_", 2);
    if (!mi || out.interface) return std::nullopt;
    out.interface = static_cast<int>(*mi);
  }
  if (instance && !out.interface && isSerialNumber(*instance)) out.serial = std::string(*instance);
  return out;
}

std::optional<UsbHardwareId> ftdiId(std::string_view deviceId) {
  std::string_view rest = deviceId;
  const auto ids = vidPid(rest, '+');
  if (!ids) return std::nullopt;
  UsbHardwareId out{ids->vid, ids->pid, std::nullopt, std::nullopt};
  // The third field is the serial number with the channel letter the driver appends (A, B, ...:
  // "A50285BI" becomes "A50285BIA"); the instance is the driver's own count.
  const std::string_view serial = nextField(rest, '+');
  if (!rest.empty()) return std::nullopt;
  if (serial.size() >= 2 && isSerialNumber(serial)) out.serial = std::string(serial.substr(0, serial.size() - 1));
  return out;
}

}  // namespace

std::optional<UsbHardwareId> parseUsbHardwareId(std::string_view text) {
  if (text.size() > DEVICE_ID_MAX) return std::nullopt;
  // Printable ASCII only: what a driver or a device put there is not trusted further.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; })) return std::nullopt;
  std::string_view rest = text;
  const std::string_view enumerator = nextField(rest, '\\');
  if (rest.empty()) return std::nullopt;
  const std::string_view deviceId = nextField(rest, '\\');
  std::optional<std::string_view> instance;
  if (text.find('\\', enumerator.size() + 1) != std::string_view::npos) {
    if (rest.find('\\') != std::string_view::npos) return std::nullopt;  // a fourth part
    instance = rest;
    if (instance->empty()) return std::nullopt;  // a last separator with nothing after it
  }
  if (deviceId.empty()) return std::nullopt;
  if (startsWithNoCase(enumerator, "USB") && enumerator.size() == 3) return usbId(deviceId, instance);
  if (startsWithNoCase(enumerator, "FTDIBUS") && enumerator.size() == 7) return ftdiId(deviceId);
  return std::nullopt;
}

}  // namespace kvo
