// The settings of a serial line through Boost.Asio's options, which make the system's calls
// (tcsetattr on POSIX, SetCommState on Windows) the same way on every system, the speeds a line is
// offered, and the one set-up of a local line from the system's steps.
#include <algorithm>
#include <array>
#include <functional>

#include "common/kvo_platform/serial_line.hpp"

namespace kvo::platform {
namespace {

// The standard speeds a POSIX terminal interface names.
constexpr auto STANDARD_SPEEDS = std::to_array<std::int64_t>({
    50,     75,     110,    134,     150,     200,     300,     600,     1200,    1800,
    2400,   4800,   9600,   19200,   38400,   57600,   115200,  230400,  460800,  500000,
    576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000,
});

}  // namespace

bool speedSupported(std::int64_t speed) {
  return std::find(STANDARD_SPEEDS.begin(), STANDARD_SPEEDS.end(), speed) != STANDARD_SPEEDS.end() &&
         systemNamesSpeed(speed);
}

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

LineSetUpResult setUpLine(boost::asio::serial_port& port, const std::string& device, const LineSetUp& how) {
  LineSetUpResult result;
  const auto stop = [&](LineSetUpResult::Step step, LineError error) {
    result.failed = step;
    result.error = error;
    return result;
  };
  if (auto error = openLine(port, device)) return stop(LineSetUpResult::OPEN, error);
  if (how.servedToOthers) {
    // Before any setting or I/O, checked at every open since a served name can be made to point
    // elsewhere: a session's terminal would hand its user's keyboard and screen to the client.
    result.use = terminalUse(port);
    if (result.use != TerminalUse::SERIAL_LINE) return stop(LineSetUpResult::TERMINAL, {});
  }
  if (how.beforeLock) how.beforeLock();
  if (auto error = lockLine(port)) return stop(LineSetUpResult::LOCK, error);
  if (auto error = makeRaw(port, how.saved)) return stop(LineSetUpResult::RAW, error);
  if (auto error = configureLine(port, how.speed, how.evenParity)) return stop(LineSetUpResult::CONFIGURE, error);
  if (how.dtr) {
    if (auto error = setDtr(port, *how.dtr)) return stop(LineSetUpResult::DTR, error);
  }
  if (how.lowLatency) result.lowLatency = requestLowLatency(port);
  // Bytes left from before this open (an answer a previous user never read) are not this user's.
  if (auto error = dropInput(port)) return stop(LineSetUpResult::DROP_INPUT, error);
  return result;
}

}  // namespace kvo::platform
