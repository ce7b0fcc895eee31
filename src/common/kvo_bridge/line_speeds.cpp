#include "common/kvo_bridge/line_speeds.hpp"

#include <algorithm>
#include <array>

#include "common/kvo_platform/serial_line.hpp"

namespace kvo::bridge {
namespace {

// The standard speeds a POSIX terminal interface names, 50 to 4000000 bit/s: an adapter is only
// ever moved to a speed both ends can reach, so the tool on any system and a serial bridge on Linux
// offer the same ones.
constexpr auto STANDARD_SPEEDS = std::to_array<std::int64_t>({
    50,     75,     110,    134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
});

}  // namespace

bool speedSupported(std::int64_t speed) {
  return std::find(STANDARD_SPEEDS.begin(), STANDARD_SPEEDS.end(), speed) != STANDARD_SPEEDS.end() &&
         platform::systemNamesSpeed(speed);
}

}  // namespace kvo::bridge
