// The system's serial ports on Windows. SetupAPI lists the devices of the Ports class with their
// port names and device identifiers, from which the USB data is read (hardware_id.hpp); ports that
// have no device there but a name in the registry's SERIALCOMM map (drivers without Plug and Play,
// Wine's mapped devices) follow without USB data.
#include <windows.h>
// The GUID and property keys are defined in this file.
#include <initguid.h>

#include <cfgmgr32.h>
#include <devguid.h>
#include <devpkey.h>
#include <setupapi.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>
#include <vector>

#include "common/kvo_platform/hardware_id.hpp"
#include "common/kvo_platform/serial_line.hpp"

namespace kvo::platform {
namespace {

// Longest text read from the registry or a device property, in wide characters: port names and
// descriptions are short; anything longer is not used.
constexpr DWORD TEXT_MAX = 1024;

std::string narrow(const wchar_t* text, std::size_t length) {
  if (length == 0 || length > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int size = static_cast<int>(length);
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), n, nullptr, nullptr);
  return out;
}

// A text up to its first NUL: what the system gives is not trusted to end with one.
std::string narrowUntilNul(const std::vector<wchar_t>& buffer, std::size_t length) {
  length = std::min(length, buffer.size());
  const auto end = std::find(buffer.begin(), buffer.begin() + static_cast<long>(length), L'\0');
  return narrow(buffer.data(), static_cast<std::size_t>(end - buffer.begin()));
}

struct RegistryKey {
  HKEY key = nullptr;
  ~RegistryKey() {
    if (key && key != INVALID_HANDLE_VALUE) ::RegCloseKey(key);
  }
};

// A REG_SZ value of an open key; nothing when missing, of another type or too long.
std::optional<std::string> textValue(HKEY key, const wchar_t* name) {
  std::vector<wchar_t> buffer(TEXT_MAX);
  DWORD type = 0;
  DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
  if (::RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return std::nullopt;
  }
  const std::string text = narrowUntilNul(buffer, bytes / sizeof(wchar_t));
  if (text.empty()) return std::nullopt;
  return text;
}

// The names in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM, the map every serial driver writes its ports to.
std::vector<std::string> serialCommNames() {
  RegistryKey map;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &map.key) !=
      ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::string> names;
  std::vector<wchar_t> valueName(TEXT_MAX);
  std::vector<wchar_t> data(TEXT_MAX);
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = static_cast<DWORD>(valueName.size());
    DWORD type = 0;
    DWORD bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    const LONG status = ::RegEnumValueW(map.key, index, valueName.data(), &nameLength, nullptr, &type,
                                        reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS || type != REG_SZ) continue;  // too long, or not a name
    std::string name = narrowUntilNul(data, bytes / sizeof(wchar_t));
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

struct DeviceSet {
  HDEVINFO set = INVALID_HANDLE_VALUE;
  ~DeviceSet() {
    if (set != INVALID_HANDLE_VALUE) ::SetupDiDestroyDeviceInfoList(set);
  }
};

std::optional<std::string> portName(HDEVINFO set, SP_DEVINFO_DATA& device) {
  RegistryKey key;
  key.key = ::SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
  if (key.key == INVALID_HANDLE_VALUE) {
    key.key = nullptr;
    return std::nullopt;
  }
  return textValue(key.key, L"PortName");
}

// The device identifier of a device node ("USB\VID_10C4&PID_EA60\0123ABCD").
std::optional<std::string> deviceId(DEVINST node) {
  std::vector<wchar_t> buffer(MAX_DEVICE_ID_LEN + 1);
  if (::CM_Get_Device_IDW(node, buffer.data(), static_cast<ULONG>(buffer.size()), 0) != CR_SUCCESS) return std::nullopt;
  return narrowUntilNul(buffer, buffer.size());
}

std::optional<std::string> textProperty(HDEVINFO set, SP_DEVINFO_DATA& device, const DEVPROPKEY& key) {
  std::vector<wchar_t> buffer(TEXT_MAX);
  DEVPROPTYPE type = 0;
  DWORD bytes = 0;
  if (!::SetupDiGetDevicePropertyW(set, &device, &key, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                   static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &bytes, 0) ||
      type != DEVPROP_TYPE_STRING) {
    return std::nullopt;
  }
  const std::string text = narrowUntilNul(buffer, bytes / sizeof(wchar_t));
  if (text.empty()) return std::nullopt;
  return text;
}

PortRecord withoutUsbData(std::string name) { return {std::move(name), 0, 0, "-", ""}; }

// The port's USB data from its device node: the node's own identifier, and for the serial number
// the parent's when the node has none (one interface of a composite device, a port of FTDI's bus
// driver), as long as the parent is the same USB device and not a hub.
PortRecord infoOf(HDEVINFO set, SP_DEVINFO_DATA& device, std::string name) {
  const auto ownId = deviceId(device.DevInst);
  const auto usb = ownId ? parseUsbHardwareId(*ownId) : std::nullopt;
  if (!usb) return withoutUsbData(std::move(name));
  PortRecord info{std::move(name), usb->vid, usb->pid, usb->serial, ""};
  DEVINST parent = 0;
  if (!info.uuid && ::CM_Get_Parent(&parent, device.DevInst, 0) == CR_SUCCESS) {
    const auto parentId = deviceId(parent);
    const auto parentUsb = parentId ? parseUsbHardwareId(*parentId) : std::nullopt;
    if (parentUsb && parentUsb->vid == usb->vid && parentUsb->pid == usb->pid) info.uuid = parentUsb->serial;
  }
  // The product name the device reports, as other systems show it; the driver's name for the
  // device when the system did not keep it.
  auto description = textProperty(set, device, DEVPKEY_Device_BusReportedDeviceDesc);
  if (!description) description = textProperty(set, device, DEVPKEY_Device_DeviceDesc);
  info.description = description.value_or("");
  return info;
}

bool sameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

}  // namespace

PortListing serialPorts() {
  PortListing records;
  DeviceSet devices;
  devices.set = ::SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
  if (devices.set != INVALID_HANDLE_VALUE) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    for (DWORD index = 0; ::SetupDiEnumDeviceInfo(devices.set, index, &device); ++index) {
      auto name = portName(devices.set, device);
      // The Ports class also holds printer ports (LPT1), which have no serial line.
      if (!name || sameName(name->substr(0, 3), "LPT")) continue;
      records.push_back(infoOf(devices.set, device, std::move(*name)));
    }
  }
  for (auto& name : serialCommNames()) {
    const bool listed = std::any_of(records.begin(), records.end(), [&](const PortRecord& r) { return sameName(r.name, name); });
    if (!listed) records.push_back(withoutUsbData(std::move(name)));
  }
  return records;
}

}  // namespace kvo::platform
