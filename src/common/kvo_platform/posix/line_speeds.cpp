// The speeds a serial line of this system can be set to: the terminal interface's named speeds
// that this system defines. A speed outside them would be refused when the line is set up, and an
// adapter told to move to it would be out of the tool's reach.
#include <termios.h>

#include <algorithm>
#include <array>

#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

constexpr auto SPEEDS = std::to_array<std::int64_t>({
    50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
#ifdef B57600
    57600,
#endif
#ifdef B115200
    115200,
#endif
#ifdef B230400
    230400,
#endif
#ifdef B460800
    460800,
#endif
#ifdef B500000
    500000,
#endif
#ifdef B576000
    576000,
#endif
#ifdef B921600
    921600,
#endif
#ifdef B1000000
    1000000,
#endif
#ifdef B1152000
    1152000,
#endif
#ifdef B1500000
    1500000,
#endif
#ifdef B2000000
    2000000,
#endif
#ifdef B2500000
    2500000,
#endif
#ifdef B3000000
    3000000,
#endif
#ifdef B3500000
    3500000,
#endif
#ifdef B4000000
    4000000,
#endif
});

}  // namespace

bool Port::speedSupported(std::int64_t speed) {
  return std::find(SPEEDS.begin(), SPEEDS.end(), speed) != SPEEDS.end();
}

}  // namespace kvo
