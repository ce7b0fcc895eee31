// The system's part of a serial line of this machine, beneath the local line (kvo_serialport/
// local_line.cpp) and the serial bridge's devices: opening a device, its raw mode and settings, the
// modem line, the driver's queues, the wait for input, and the listing of the system's ports. The
// line is a Boost.Asio serial_port its owner holds; these make the system calls on its handle. Like
// kvo_platform.hpp this header includes no system header; the definitions are in
// kvo_platform/<system>/serial_line.cpp and port_list.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include "common/kvo_platform/port_record.hpp"

namespace kvo::platform {

using LineError = boost::system::error_code;

// ---------------------------------------------------------------------------------------------
// Setting a line up. Each step gives the system's error, or none.

// Opens device into port (closed) for reading and writing. POSIX: non-blocking, never as the
// controlling terminal, closed on exec (O_NOCTTY | O_NONBLOCK | O_CLOEXEC), nothing set yet.
// Windows: a bare name ("COM10") in the device namespace, for this process alone.
LineError openLine(boost::asio::serial_port& port, const std::string& device);

// Takes the opened device for this process alone: an exclusive advisory lock on POSIX, dropped at
// close; nothing on Windows, whose open did it.
LineError lockLine(boost::asio::serial_port& port);

// True for the error of a device another process holds (from openLine or lockLine).
bool heldByAnother(const LineError& error);

// The settings a line had before makeRaw, to be put back when it is let go; empty when there are
// none (Windows).
struct SavedLine {
  struct Settings;
  std::shared_ptr<const Settings> settings;
};

// Raw bytes both ways, as a serial line carries them: no echo, no line editing, no signals, no
// translation (POSIX: the terminal's settings; Windows' open did it). The settings from before go
// to saved when given.
LineError makeRaw(boost::asio::serial_port& port, SavedLine* saved = nullptr);
// Puts saved settings back; what fails is let go (the device is being closed).
void restoreLine(boost::asio::serial_port& port, const SavedLine& saved);

// speed bit/s, 8 data bits, 1 stop bit, no flow control, parity none or even; the first setting
// that fails stops the rest.
LineError configureLine(boost::asio::serial_port& port, unsigned speed, bool evenParity);

// Raises or drops DTR; a line without modem lines (a pseudo-terminal, a virtual port) is no error.
LineError setDtr(boost::asio::serial_port& port, bool on);

// Asks the driver to pass received bytes on at once (Linux's ASYNC_LOW_LATENCY: USB-serial
// bridges such as FTDI's otherwise hold them up to 16 ms). Nothing when the system has no such
// setting; else the outcome, which the line only records.
std::optional<LineError> requestLowLatency(boost::asio::serial_port& port);

// Drops what the device received and nobody read yet.
LineError dropInput(boost::asio::serial_port& port);

// The system's reason for an error of a line, as a failure report gives it ("No such file or
// directory"): Windows' text without its full stop, and a missing device in the C library's words.
std::string lineErrorText(const LineError& error);

// Whether the system's terminal interface names the speed (bit/s): a line can be set to it.
bool systemNamesSpeed(std::int64_t speed);

// Whether a line may be set to speed bit/s: one of the standard speeds a POSIX terminal interface
// names, 50 to 4000000 bit/s, and one this system names. An adapter is only ever moved to a speed
// both ends can reach, so the tool on any system, a serial bridge on Linux and the adapter
// emulator offer the same ones.
bool speedSupported(std::int64_t speed);

// ---------------------------------------------------------------------------------------------
// What a device is, for a program that serves this host's devices to others.

enum class TerminalUse {
  SERIAL_LINE,       // a terminal nobody uses as a session's
  NOT_A_TERMINAL,    // no character device, or no terminal
  SESSION_TERMINAL,  // some session's controlling terminal (a login's): its keyboard and screen
  SESSIONS_HIDDEN,   // no session seen to control it, but /proc hides other users' processes
};
// POSIX: the device's status, its own session (tcgetsid) and, where /proc exists, the controlling
// terminals of the processes this program can see; when /proc hides those of other users
// (hidepid=, systemd's ProtectProc=), a terminal none of the visible ones controls is
// SESSIONS_HIDDEN. Windows has no such terminals: SERIAL_LINE.
TerminalUse terminalUse(boost::asio::serial_port& port);

// ---------------------------------------------------------------------------------------------
// One set-up for every local line: the tool's and the serial bridge's devices.

// What setUpLine does besides opening the device, locking it, making it raw and setting speed bit/s,
// 8 data bits, 1 stop bit, no flow control and parity none or even.
struct LineSetUp {
  unsigned speed = 0;
  bool evenParity = false;
  // Refuses a device that is no serial line or is some session's terminal (terminalUse), before
  // any setting or I/O: for a program that serves the device to others.
  bool servedToOthers = false;
  // Runs once the device passed those checks, just before it is locked: whoever holds it lets go.
  std::function<void()> beforeLock;
  // Receives the settings from before the raw mode, to be put back when the line is let go.
  SavedLine* saved = nullptr;
  std::optional<bool> dtr;  // raised or dropped after the settings
  bool lowLatency = false;  // asked for after DTR (requestLowLatency); the outcome is only reported
};
// Where a set-up stopped: the step that failed with the system's error, or (TERMINAL) the use
// found for the device. lowLatency: the outcome of the request for low latency, when asked for
// and the system has the setting.
struct LineSetUpResult {
  enum Step { DONE, OPEN, TERMINAL, LOCK, RAW, CONFIGURE, DTR, DROP_INPUT };
  Step failed = DONE;
  LineError error;
  TerminalUse use = TerminalUse::SERIAL_LINE;
  std::optional<LineError> lowLatency;
};
// Opens device into port (closed) and sets it up in this order: open (openLine), the device's use
// (servedToOthers), beforeLock, lock (lockLine), raw mode (makeRaw), the settings
// (configureLine), DTR, low latency, then what the device received before is dropped. The line
// is locked before any setting changes, so a device another process holds keeps its settings. The
// first step that fails stops the rest and leaves the port as it is: the caller closes it
// (restoring saved settings when the failure came after RAW).
LineSetUpResult setUpLine(boost::asio::serial_port& port, const std::string& device, const LineSetUp& how);

// ---------------------------------------------------------------------------------------------
// The local line's input.

// A stop request as one read sees it: the flag a signal sets (requested) and whether it was set
// already when the read began (before).
struct StopWatch {
  std::function<bool()> requested;
  bool before;
};

// What one wait for input ended with. ARRIVED: bytes were added to the line's bytes read ahead,
// or none yet and the caller waits again; GONE: the other end hung up or the device left;
// FAILED: the read failed (failure: "read: <reason>"). After GONE or FAILED the bytes already
// read are given first; the next read fails.
struct InputWait {
  enum Outcome { ARRIVED, TIMED_OUT, STOPPED, GONE, FAILED } outcome = ARRIVED;
  std::string failure;
};

// The input side of an open local line: reads into ahead, the bytes the line holds for its reader.
// Failures that end a call whatever was read are thrown as std::runtime_error naming the step
// ("poll: ...", "FIONREAD: ..."), as SerialLine's operations do.
class LineInput {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~LineInput() = default;
  // After the line was opened and set up (Windows keeps one read pending from here on).
  virtual void start() = 0;
  // After the port was closed (Windows collects the cancelled read, so that nothing of it runs
  // after a later open).
  virtual void stop() = 0;
  // Waits until bytes come, the deadline passes, or a stop request ends the wait.
  virtual InputWait wait(Clock::time_point deadline, const StopWatch& stop) = 0;
  // Bytes the driver holds that were not read yet.
  virtual std::size_t queued() = 0;
  // Waits until every written byte has left.
  virtual void drain() = 0;
};
std::unique_ptr<LineInput> makeLineInput(boost::asio::io_context& io, boost::asio::serial_port& port,
                                         std::vector<std::uint8_t>& ahead);

// ---------------------------------------------------------------------------------------------
// The system's serial ports.

// The system's serial ports with their USB data, in the system's order. A port without USB data
// has 0 for its identifiers, "-" for its serial number and an empty description.
PortListing serialPorts();

}  // namespace kvo::platform
