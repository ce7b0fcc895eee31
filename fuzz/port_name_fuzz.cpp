// Random port names resolved against a fixed listing (this machine's enumeration and a bridge's
// answer are both injected: no device, no network). Resolution never throws and only ever gives
// a device part of the name or a listed name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/kvo_serialport.hpp"

namespace {

using namespace kvo;

void check(bool condition) {
  if (!condition) std::abort();
}

const PortListing LISTING = {
    {"/dev/ttyUSB1", 0x10C4, 0xEA60, "0001A", "CP2102N"}, {"/dev/ttyUSB0", 0x10C4, 0xEA60, "0001a", "CP2102N"},
    {"COM9", 0x1915, 0x520F, "ff", "nRF"},                  {"COM10", 0x1915, 0x520F, "-", ""},
    {"/dev/ttyS0", 0, 0, "-", ""},                          {"/dev/ttyACM0", 0x2341, 0x43, std::nullopt, "Uno"},
    {"odd", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

bool listed(const std::string& name) {
  return std::any_of(LISTING.begin(), LISTING.end(), [&](const PortRecord& p) { return p.name == name; });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kvoSetPortEnumerator([] { return LISTING; });
  kvoSetHostInfoSource([](const std::string& host) -> std::optional<PortListing> {
    if (host.empty()) return std::nullopt;  // a bridge that does not answer
    return LISTING;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  const auto [device, host] = Port::_extractWebSerialAddr(name);
  const std::string devicePart = name.substr(0, name.find('@'));
  check(host.has_value() == (name.find('@') != std::string::npos));
  if (device) {
    // A listed name, or the device part itself, without its "#" index.
    check(listed(*device) || *device == devicePart.substr(0, devicePart.find('#')));
  }
  const auto record = Port::portMetadata(name);
  check(!record || (device && record->name == *device));
  Port::portByUUID(devicePart, host);
  return 0;
}
