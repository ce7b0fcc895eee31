// Serial lines on Windows: Boost.Asio opens the device (CreateFile, overlapped); one read stays
// pending on the line and the waits take what it brought; the modem line, the queues and the drain
// go through the communications functions.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <boost/asio/error.hpp>

#include "common/kvo_platform/serial_line.hpp"

namespace kvo::platform {

struct SavedLine::Settings {};

namespace {

// How long a wait for data lasts before a stop request is looked at again: the console's events
// come on a thread of their own and do not break a wait as a signal does on POSIX.
constexpr auto STOP_CHECK = std::chrono::milliseconds(50);

LineError systemError(DWORD code) { return LineError(static_cast<int>(code), boost::system::system_category()); }

[[noreturn]] void throwLastError(const char* step) {
  throw std::runtime_error(std::string(step) + ": " + lineErrorText(systemError(::GetLastError())));
}

// "COM3" opens as it is named, "COM10" and above only in the device namespace: any bare device
// name gets the "\\.\" prefix; a name with a path in it is taken as given.
std::string systemPath(const std::string& device) {
  if (device.find_first_of("\\/:") != std::string::npos) return device;
  return "\\\\.\\" + device;
}

// Read errors that mean the device left (an adapter unplugged, its driver stopped).
bool isGone(const LineError& ec) {
  if (ec == boost::asio::error::eof) return true;
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_FILE_NOT_FOUND:
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_HANDLE_EOF:
    case ERROR_BROKEN_PIPE:
      return true;
    default:
      return false;
  }
}

// One read is kept pending while the line is open: bytes are taken from the driver as they come,
// and a wait that ends at its deadline never cancels a read that may be carrying bytes. Asio's
// time-outs for the line make the read end at the first pause after a byte.
class PendingInput final : public LineInput {
 public:
  PendingInput(boost::asio::io_context& io, boost::asio::serial_port& port, std::vector<std::uint8_t>& ahead)
      : _io(io), _port(port), _ahead(ahead) {}

  void start() override {
    _readError.clear();
    startRead();
  }

  // The read pending at close ends as cancelled; its handler runs here, so that none is left to
  // run after a later open, and the system has let go of the buffer before it is read into anew
  // or freed.
  void stop() override {
    ++_generation;
    if (_reading) {
      restartIfStopped();
      _io.run_for(std::chrono::seconds(2));
    }
    _reading = false;
    _readError.clear();
  }

  InputWait wait(Clock::time_point deadline, const StopWatch& stop) override {
    const std::size_t before = _ahead.size();
    runReady();
    if (_ahead.size() != before) return {InputWait::ARRIVED, {}};
    if (_readError) {
      if (isGone(_readError)) return {InputWait::GONE, {}};
      return {InputWait::FAILED, "read: " + lineErrorText(_readError)};
    }
    const auto now = Clock::now();
    if (now >= deadline) return {InputWait::TIMED_OUT, {}};
    // Like a signal on POSIX, a stop request that comes during the read ends its wait at once;
    // one that came before leaves the read its deadline (an answer in flight is still read).
    if (!stop.before && stop.requested()) return {InputWait::STOPPED, {}};
    startRead();
    restartIfStopped();
    _io.run_one_for(std::min<Clock::duration>(STOP_CHECK, deadline - now));
    return {InputWait::ARRIVED, {}};
  }

  std::size_t queued() override {
    runReady();
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(_port.native_handle(), &errors, &status)) throwLastError("ClearCommError");
    return static_cast<std::size_t>(status.cbInQue);
  }

  void drain() override {
    if (!::FlushFileBuffers(_port.native_handle())) throwLastError("FlushFileBuffers");
  }

 private:
  void startRead() {
    if (_reading || _readError || !_port.is_open()) return;
    _reading = true;
    const unsigned generation = _generation;
    _port.async_read_some(boost::asio::buffer(_chunk), [this, generation](const LineError& ec, std::size_t got) {
      if (generation != _generation) return;  // a read of a line closed since
      _reading = false;
      _ahead.insert(_ahead.end(), _chunk.begin(), _chunk.begin() + static_cast<long>(got));
      // An error stops the reading: a line that failed would fail again at once.
      if (ec) {
        _readError = ec;
      } else if (got == 0) {
        _readError = boost::asio::error::eof;
      } else {
        startRead();
      }
    });
  }

  // Runs the handlers of reads that completed, without waiting.
  void runReady() {
    restartIfStopped();
    _io.poll();
  }

  void restartIfStopped() {
    if (_io.stopped()) _io.restart();
  }

  boost::asio::io_context& _io;
  boost::asio::serial_port& _port;
  std::vector<std::uint8_t>& _ahead;
  std::array<std::uint8_t, 4096> _chunk{};  // what the pending read fills
  bool _reading = false;
  unsigned _generation = 0;  // counts closes: a handler of an older line does nothing
  LineError _readError;      // why the reading stopped
};

}  // namespace

LineError openLine(boost::asio::serial_port& port, const std::string& device) {
  LineError error;
  port.open(systemPath(device), error);
  return error;
}

// Windows opens a communications device for one handle at a time.
LineError lockLine(boost::asio::serial_port&) { return {}; }

// A second open is refused with "access denied", which is what another program holding the port
// looks like.
bool heldByAnother(const LineError& error) { return error == systemError(ERROR_ACCESS_DENIED); }

LineError makeRaw(boost::asio::serial_port&, SavedLine*) { return {}; }

void restoreLine(boost::asio::serial_port&, const SavedLine&) {}

// The line's control setting keeps DTR where it was put: Asio writes the whole device control
// block for every option, and a block that says "DTR enabled" would raise it again.
LineError setDtr(boost::asio::serial_port& port, bool on) {
  const HANDLE handle = port.native_handle();
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!::GetCommState(handle, &dcb)) return systemError(::GetLastError());
  dcb.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
  if (!::SetCommState(handle, &dcb)) return systemError(::GetLastError());
  if (::EscapeCommFunction(handle, on ? SETDTR : CLRDTR)) return {};
  // Virtual ports and some adapters have no modem lines.
  const DWORD error = ::GetLastError();
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_INVALID_PARAMETER) return {};
  return systemError(error);
}

std::optional<LineError> requestLowLatency(boost::asio::serial_port&) { return std::nullopt; }

LineError dropInput(boost::asio::serial_port& port) {
  if (!::PurgeComm(port.native_handle(), PURGE_RXCLEAR | PURGE_RXABORT)) return systemError(::GetLastError());
  return {};
}

std::string lineErrorText(const LineError& error) {
  // The C library's words, as on other systems: the failure report's advice looks for them.
  if (error == systemError(ERROR_FILE_NOT_FOUND) || error == systemError(ERROR_PATH_NOT_FOUND)) {
    return std::strerror(ENOENT);
  }
  // The system's text without the line end and full stop FormatMessage puts after it.
  std::string text = error.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

// The system takes any number; which of them the tool offers is decided above.
bool systemNamesSpeed(std::int64_t speed) { return speed > 0 && speed <= 0xFFFFFFFF; }

// A communications device is never a session's terminal.
TerminalUse terminalUse(boost::asio::serial_port&) { return TerminalUse::SERIAL_LINE; }

std::unique_ptr<LineInput> makeLineInput(boost::asio::io_context& io, boost::asio::serial_port& port,
                                         std::vector<std::uint8_t>& ahead) {
  return std::make_unique<PendingInput>(io, port, ahead);
}

}  // namespace kvo::platform
