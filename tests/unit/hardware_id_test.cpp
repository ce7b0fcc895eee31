// The USB identity in Windows device identifiers, as the port listing of the Windows build reads
// it from SetupAPI. Plain text, so it runs on every system.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/kvo_platform/hardware_id.hpp"

namespace kvo {

// Failure messages show the identity, not its bytes (GoogleTest finds this by the type).
void PrintTo(const UsbHardwareId& id, std::ostream* os) {
  *os << std::hex << "vid " << id.vid << " pid " << id.pid << std::dec << " serial "
      << (id.serial ? "\"" + *id.serial + "\"" : "none");
  if (id.interface) *os << " interface " << *id.interface;
}

namespace {

struct Case {
  std::string text;
  std::optional<UsbHardwareId> expected;
};

constexpr std::nullopt_t NONE = std::nullopt;

UsbHardwareId ids(std::uint16_t vid, std::uint16_t pid, std::optional<std::string> serial = NONE,
                  std::optional<int> interface = NONE) {
  return {vid, pid, std::move(serial), interface};
}

TEST(HardwareIdTest, IdentifiersOfRealDevices) {
  const Case cases[] = {
      // Instance ids: the serial number follows the device id.
      {R"(USB\VID_10C4&PID_EA60\0123ABCD)", ids(0x10C4, 0xEA60, "0123ABCD")},
      {R"(USB\VID_1915&PID_520F\F1D2C3B4A596)", ids(0x1915, 0x520F, "F1D2C3B4A596")},
      // Hardware ids have no instance part.
      {R"(USB\VID_10C4&PID_EA60&REV_0100)", ids(0x10C4, 0xEA60)},
      {R"(USB\VID_10C4&PID_EA60)", ids(0x10C4, 0xEA60)},
      // A device without a serial number: the system numbers the instance itself.
      {R"(USB\VID_1A86&PID_7523\5&2C3F9C1A&0&2)", ids(0x1A86, 0x7523)},
      // One interface of a composite device: the serial number is its parent's.
      {R"(USB\VID_2341&PID_0043&MI_00\6&1A2B3C4D&0&0000)", ids(0x2341, 0x0043, NONE, 0)},
      {R"(USB\VID_0483&PID_374B&MI_02\6&1A2B3C4D&0&0002)", ids(0x0483, 0x374B, NONE, 2)},
      {R"(USB\VID_0483&PID_374B&REV_0100&MI_0A)", ids(0x0483, 0x374B, NONE, 10)},
      // FTDI's bus driver: the serial number with the channel letter it appends.
      {R"(FTDIBUS\VID_0403+PID_6001+A50285BIA\0000)", ids(0x0403, 0x6001, "A50285BI")},
      {R"(FTDIBUS\VID_0403+PID_6010+FT4ABCDEB\0000)", ids(0x0403, 0x6010, "FT4ABCDE")},
      {R"(FTDIBUS\VID_0403+PID_6001+5&1A2B&0&1\0000)", ids(0x0403, 0x6001)},
      {R"(FTDIBUS\VID_0403+PID_6001\0000)", ids(0x0403, 0x6001)},
      // Lower case names and digits; the serial number keeps its case.
      {R"(usb\vid_10c4&pid_ea60\0123abcd)", ids(0x10C4, 0xEA60, "0123abcd")},
      {R"(ftdibus\vid_0403+pid_6015+dk0abcdea\0000)", ids(0x0403, 0x6015, "dk0abcde")},
      {R"(USB\VID_FFFF&PID_0000\X)", ids(0xFFFF, 0x0000, "X")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseUsbHardwareId(c.text), c.expected);
  }
}

TEST(HardwareIdTest, AnythingElseIsNothing) {
  const std::string longSerial(DEVICE_ID_MAX - std::string(R"(USB\VID_10C4&PID_EA60\)").size(), 'S');
  const Case cases[] = {
      {"", NONE},
      {"USB", NONE},
      {R"(USB\)", NONE},
      {R"(\VID_10C4&PID_EA60)", NONE},
      // Other buses and compatible ids.
      {R"(ACPI\PNP0501\1)", NONE},
      {R"(BTHENUM\{00001101-0000-1000-8000-00805F9B34FB}_LOCALMFG&0002\7&1&0&000000000000_00000000)", NONE},
      {R"(USBSTOR\VID_10C4&PID_EA60\0123)", NONE},
      {R"(USB\Class_02&SubClass_02)", NONE},
      {R"(USB\PID_EA60&VID_10C4)", NONE},
      // Identifiers of the wrong length or with other than hexadecimal digits.
      {R"(USB\VID_10C&PID_EA60)", NONE},
      {R"(USB\VID_10C4&PID_EA6)", NONE},
      {R"(USB\VID_10C45&PID_EA60)", NONE},
      {R"(USB\VID_10C4&PID_EA600)", NONE},
      {R"(USB\VID_10G4&PID_EA60)", NONE},
      {R"(USB\VID_+0C4&PID_EA60)", NONE},
      {R"(USB\VID_&PID_)", NONE},
      {R"(USB\VID_10C4&PID_EA60&MI_0)", NONE},
      {R"(USB\VID_10C4&PID_EA60&MI_00&MI_01)", NONE},
      {R"(USB\VID_10C4&PID_EA60&REV_01)", NONE},
      // Truncated, missing or extra parts.
      {R"(USB\VID_10C4)", NONE},
      {R"(USB\VID_10C4&)", NONE},
      {R"(USB\VID_10C4&PID_EA60&)", NONE},
      {R"(USB\VID_10C4&&PID_EA60)", NONE},
      {R"(USB\VID_10C4&PID_EA60\)", NONE},
      {R"(USB\VID_10C4&PID_EA60\0123\4567)", NONE},
      {R"(USB\VID_10C4&PID_EA60&BOGUS_1)", NONE},
      {R"(USB\VID_10C4+PID_EA60)", NONE},
      {R"(FTDIBUS\VID_0403&PID_6001+A50285BIA\0000)", NONE},
      {R"(FTDIBUS\VID_0403+PID_6001+A50285BIA+X\0000)", NONE},
      // Characters no device identifier holds, and texts past the system's limit.
      {std::string(R"(USB\VID_10C4&PID_EA60\01)") + '\0' + "23", NONE},
      {"USB\\VID_10C4&PID_EA60\\01 23", NONE},
      {"USB\\VID_10C4&PID_EA60\\01\xC3\xA9", NONE},
      {R"(USB\VID_10C4&PID_EA60\)" + longSerial + "S", NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseUsbHardwareId(c.text), c.expected);
  }
  // The longest identifier the system makes still parses.
  EXPECT_EQ(parseUsbHardwareId(R"(USB\VID_10C4&PID_EA60\)" + longSerial), ids(0x10C4, 0xEA60, longSerial));
}

}  // namespace
}  // namespace kvo
