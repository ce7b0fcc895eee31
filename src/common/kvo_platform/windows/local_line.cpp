// Local serial device on Windows: Boost.Asio opens it (CreateFile, overlapped) and configures it
// (raw 8N1, no flow control); one read stays pending on the line and the calls take what it
// brought, waiting against one deadline per call; the modem line, the queue and the drain go
// through the communications functions. All platform code of the local line lives in this file.
#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/write.hpp>

#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::serial_port_base;

// How long a wait for data lasts before a stop request is looked at again: the console's events
// come on a thread of their own and do not break a wait as a signal does on POSIX.
constexpr auto STOP_CHECK = std::chrono::milliseconds(50);

// The system's text without the line end and full stop FormatMessage puts after it.
std::string reasonOf(const boost::system::error_code& ec) {
  std::string text = ec.message();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return text;
}

[[noreturn]] void throwLastError(const char* step) {
  const boost::system::error_code ec(static_cast<int>(::GetLastError()), boost::system::system_category());
  throw std::runtime_error(std::string(step) + ": " + reasonOf(ec));
}

// Asio's exceptions carry its own source location; the failure report wants the step and the
// system's reason only ("open: The system cannot find the file specified").
template <typename F>
void plainErrors(const char* step, F&& f) {
  try {
    f();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(std::string(step) + ": " + reasonOf(e.code()));
  }
}

// "COM3" opens as it is named, "COM10" and above only in the device namespace: any bare device
// name gets the "\\.\" prefix; a name with a path in it is taken as given.
std::string systemPath(const std::string& device) {
  if (device.find_first_of("\\/:") != std::string::npos) return device;
  return "\\\\.\\" + device;
}

// Read errors that mean the device left (an adapter unplugged, its driver stopped).
bool isGone(const boost::system::error_code& ec) {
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

class LocalLine final : public SerialLine {
 public:
  LocalLine(std::string device, const LineSettings& settings)
      : _device(std::move(device)), _settings(settings), _port(_io) {}

  ~LocalLine() override {
    try {
      shut();
    } catch (...) {
      // Only the handler of a cancelled read ran; nothing of it is needed any more.
    }
  }

  void open() override {
    if (_settings.baudrate <= 0) {
      throw std::invalid_argument("unsupported speed " + std::to_string(_settings.baudrate));
    }
    // Windows opens a communications device for one handle at a time: a second open is refused
    // with "access denied", which is what another program holding the port looks like.
    boost::system::error_code ec;
    _port.open(systemPath(_device), ec);
    if (ec == boost::system::error_code(ERROR_ACCESS_DENIED, boost::system::system_category())) {
      throw std::runtime_error(_device + ": device is in use by another process");
    }
    if (ec == boost::system::error_code(ERROR_FILE_NOT_FOUND, boost::system::system_category()) ||
        ec == boost::system::error_code(ERROR_PATH_NOT_FOUND, boost::system::system_category())) {
      // The C library's words, as on other systems: the failure report's advice looks for them.
      throw std::runtime_error(std::string("open: ") + std::strerror(ENOENT));
    }
    if (ec) throw std::runtime_error("open: " + reasonOf(ec));
    try {
      plainErrors("configure", [&] {
        _port.set_option(serial_port_base::baud_rate(static_cast<unsigned>(_settings.baudrate)));
        _port.set_option(serial_port_base::character_size(8));
        _port.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one));
        _port.set_option(parityOption(_settings.evenParity));
        _port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none));
      });
      setDtr(_settings.dtr);
      // Bytes left from before this open (an answer a previous run never read) would be taken
      // as the answer to the first request.
      if (!::PurgeComm(_port.native_handle(), PURGE_RXCLEAR | PURGE_RXABORT)) throwLastError("configure");
      _readError.clear();
      startRead();
    } catch (...) {
      shut();
      throw;
    }
  }

  bool close() override {
    _ahead.clear();
    _aheadPos = 0;
    _readError.clear();
    if (!_port.is_open()) return true;
    boost::system::error_code ec;
    _port.close(ec);
    collectCancelledRead();
    if (ec) throw std::runtime_error("close: " + reasonOf(ec));
    return true;
  }

  bool isOpen() const override { return _port.is_open(); }

  Bytes read(std::size_t n, double timeoutSeconds) override {
    requireOpen();
    const auto timeout = std::chrono::duration<double>(std::max(0.0, timeoutSeconds));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    // Like a signal on POSIX, a stop request that comes during this call ends its wait at once;
    // one that came before leaves the call its deadline (an answer in flight is still read).
    const bool stopBefore = InterruptScope::interrupted();
    Bytes out;
    out.reserve(n);
    takeAhead(out, n);
    runReady();
    takeAhead(out, n);
    while (out.size() < n) {
      if (_readError) {
        // Bytes already read are given; the next call fails.
        if (!out.empty()) break;
        if (isGone(_readError)) throw std::runtime_error(_device + ": device has gone away");
        throw std::runtime_error("read: " + reasonOf(_readError));
      }
      const auto now = Clock::now();
      if (now >= deadline) break;  // time-out: give what arrived
      if (!stopBefore && InterruptScope::interrupted()) break;
      startRead();
      restartIfStopped();
      _io.run_one_for(std::min<Clock::duration>(STOP_CHECK, deadline - now));
      takeAhead(out, n);
    }
    return out;
  }

  bool write(ByteView data) override {
    requireOpen();
    // A synchronous write waits on an event of its own, beside the pending read.
    plainErrors("write", [&] { boost::asio::write(_port, boost::asio::buffer(data.data(), data.size())); });
    return true;
  }

  std::size_t bytesWaiting() override {
    requireOpen();
    runReady();
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(_port.native_handle(), &errors, &status)) throwLastError("ClearCommError");
    return static_cast<std::size_t>(status.cbInQue) + (_ahead.size() - _aheadPos);
  }

  void drain() override {
    requireOpen();
    if (!::FlushFileBuffers(_port.native_handle())) throwLastError("FlushFileBuffers");
  }

  void setBaudrate(int baudrate) override {
    _settings.baudrate = baudrate;
    if (!_port.is_open()) return;
    if (baudrate <= 0) throw std::invalid_argument("unsupported speed " + std::to_string(baudrate));
    plainErrors("set speed", [&] { _port.set_option(serial_port_base::baud_rate(static_cast<unsigned>(baudrate))); });
  }

  void setEvenParity(bool even) override {
    _settings.evenParity = even;
    if (_port.is_open()) plainErrors("set parity", [&] { _port.set_option(parityOption(even)); });
  }

 private:
  // One read is kept pending while the line is open: bytes are taken from the driver as they
  // come, and a call that ends at its deadline never cancels a read that may be carrying bytes.
  // Asio's time-outs for the line make the read end at the first pause after a byte.
  void startRead() {
    if (_reading || _readError || !_port.is_open()) return;
    _reading = true;
    const unsigned generation = _generation;
    _port.async_read_some(boost::asio::buffer(_chunk), [this, generation](const boost::system::error_code& ec,
                                                                          std::size_t got) {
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

  // The read pending at close ends as cancelled; its handler runs here, so that none is left to
  // run after a later open, and the system has let go of the buffer before it is read into anew
  // or freed.
  void collectCancelledRead() {
    ++_generation;
    if (_reading) {
      restartIfStopped();
      _io.run_for(std::chrono::seconds(2));
    }
    _reading = false;
  }

  // Closes after a failed open, keeping the failure that is being reported.
  void shut() {
    boost::system::error_code ignored;
    _port.close(ignored);
    collectCancelledRead();
  }

  // Moves up to n - out.size() bytes read ahead into out.
  void takeAhead(Bytes& out, std::size_t n) {
    const std::size_t take = std::min(n - out.size(), _ahead.size() - _aheadPos);
    out.insert(out.end(), _ahead.begin() + static_cast<long>(_aheadPos),
               _ahead.begin() + static_cast<long>(_aheadPos + take));
    _aheadPos += take;
    if (_aheadPos == _ahead.size()) {
      _ahead.clear();
      _aheadPos = 0;
    }
  }

  static serial_port_base::parity parityOption(bool even) {
    return serial_port_base::parity(even ? serial_port_base::parity::even
                                         : serial_port_base::parity::none);
  }

  void requireOpen() const {
    if (!_port.is_open()) throw std::runtime_error(_device + ": line is not open");
  }

  // The line's control setting keeps DTR where it was put: Asio writes the whole device control
  // block for every option, and a block that says "DTR enabled" would raise it again.
  void setDtr(bool on) {
    const HANDLE handle = _port.native_handle();
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(handle, &dcb)) throwLastError("set DTR");
    dcb.fDtrControl = on ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    if (!::SetCommState(handle, &dcb)) throwLastError("set DTR");
    if (!::EscapeCommFunction(handle, on ? SETDTR : CLRDTR)) {
      // Virtual ports and some adapters have no modem lines.
      const DWORD error = ::GetLastError();
      if (error != ERROR_NOT_SUPPORTED && error != ERROR_INVALID_FUNCTION && error != ERROR_INVALID_PARAMETER) {
        ::SetLastError(error);
        throwLastError("set DTR");
      }
    }
  }

  Bytes _ahead;  // bytes read from the line and not yet given
  std::size_t _aheadPos = 0;
  std::string _device;
  LineSettings _settings;
  boost::asio::io_context _io;
  boost::asio::serial_port _port;
  std::array<std::uint8_t, 4096> _chunk{};  // what the pending read fills
  bool _reading = false;
  unsigned _generation = 0;               // counts closes: a handler of an older line does nothing
  boost::system::error_code _readError;   // why the reading stopped
};

}  // namespace

std::unique_ptr<SerialLine> makeLocalLine(const std::string& device, const LineSettings& settings) {
  return std::make_unique<LocalLine>(device, settings);
}

}  // namespace kvo
