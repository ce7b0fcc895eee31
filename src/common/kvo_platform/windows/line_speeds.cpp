// The speeds a serial line can be set to on Windows. The system takes any number, but an adapter
// is only ever moved to a speed both ends can reach: this is the list of standard speeds a POSIX
// system names (50 to 4000000 bit/s), so that the tool here and a serial bridge on Linux agree.
#include <algorithm>
#include <array>

#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

constexpr auto SPEEDS = std::to_array<std::int64_t>({
    50,     75,     110,    134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
});

}  // namespace

bool Port::speedSupported(std::int64_t speed) {
  return std::find(SPEEDS.begin(), SPEEDS.end(), speed) != SPEEDS.end();
}

}  // namespace kvo
