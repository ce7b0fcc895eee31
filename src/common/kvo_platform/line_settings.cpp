// The settings of a serial line through Boost.Asio's options, which make the system's calls
// (tcsetattr on POSIX, SetCommState on Windows) the same way on every system.
#include <functional>

#include "common/kvo_platform/serial_line.hpp"

namespace kvo::platform {

LineError configureLine(boost::asio::serial_port& port, unsigned speed, bool evenParity) {
  using boost::asio::serial_port_base;
  const auto parity = evenParity ? serial_port_base::parity::even : serial_port_base::parity::none;
  LineError error;
  // Each setting leaves error set on failure; the first failure stops the rest.
  const std::function<void()> settings[] = {
      [&] { port.set_option(serial_port_base::baud_rate(speed), error); },
      [&] { port.set_option(serial_port_base::character_size(8), error); },
      [&] { port.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one), error); },
      [&] { port.set_option(serial_port_base::parity(parity), error); },
      [&] { port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), error); },
  };
  for (const auto& apply : settings) {
    apply();
    if (error) break;
  }
  return error;
}

}  // namespace kvo::platform
