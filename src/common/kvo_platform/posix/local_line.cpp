// Local serial device: Boost.Asio opens and configures it (raw 8N1, no flow control); reads poll
// the descriptor against one deadline per call, the rest goes through termios and ioctl. All
// platform code of the local line lives in this file.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::serial_port_base;

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Asio's exceptions carry its own source location; the failure report wants the step and the
// system's reason only ("open: No such file or directory").
template <typename F>
void plainErrors(const char* step, F&& f) {
  try {
    f();
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(std::string(step) + ": " + e.code().message());
  }
}

class LocalLine final : public SerialLine {
 public:
  LocalLine(std::string device, const LineSettings& settings)
      : _device(std::move(device)), _settings(settings), _port(_io) {}

  ~LocalLine() override {
    boost::system::error_code ignored;
    _port.close(ignored);
  }

  void open() override {
    if (_settings.baudrate <= 0) {
      // Asio would take 0 as B0, which hangs the line up instead of opening it.
      throw std::invalid_argument("unsupported speed " + std::to_string(_settings.baudrate));
    }
    // Throws when already open or when the device cannot be opened.
    plainErrors("open", [&] { _port.open(_device); });
    try {
      if (::flock(_port.native_handle(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
          throw std::runtime_error(_device + ": device is in use by another process");
        }
        throwErrno("flock");
      }
      plainErrors("configure", [&] {
        _port.set_option(serial_port_base::baud_rate(static_cast<unsigned>(_settings.baudrate)));
        _port.set_option(serial_port_base::character_size(8));
        _port.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one));
        _port.set_option(parityOption(_settings.evenParity));
        _port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none));
      });
      setDtr(_settings.dtr);
      requestLowLatency();
      // Bytes left from before this open (an answer a previous run never read) would be taken
      // as the answer to the first request.
      ::tcflush(_port.native_handle(), TCIFLUSH);
    } catch (...) {
      boost::system::error_code ignored;
      _port.close(ignored);  // also drops the lock
      throw;
    }
  }

  bool close() override {
    _ahead.clear();
    _aheadPos = 0;
    if (_port.is_open()) plainErrors("close", [&] { _port.close(); });
    return true;
  }

  bool isOpen() const override { return _port.is_open(); }

  Bytes read(std::size_t n, double timeoutSeconds) override {
    requireOpen();
    const int fd = _port.native_handle();
    const auto timeout = std::chrono::duration<double>(std::max(0.0, timeoutSeconds));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    Bytes out;
    out.reserve(n);
    takeAhead(out, n);
    while (out.size() < n) {
      const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now());
      const int waitMs = left.count() > 0 ? static_cast<int>(std::ceil(left.count())) : 0;
      pollfd pfd{fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, waitMs);
      if (ready < 0) {
        // A stop request ends the wait at once: the flow looks at it as soon as the read returns.
        if (errno == EINTR && InterruptScope::interrupted()) break;
        if (errno == EINTR) continue;
        throwErrno("poll");
      }
      if (ready == 0) break;  // time-out: give what arrived
      if (pfd.revents & POLLIN) {
        // Read all that waits: the framer asks for one byte at a time, and serving the rest of
        // an answer from memory saves two system calls per byte.
        std::uint8_t chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
          _ahead.insert(_ahead.end(), chunk, chunk + got);
          takeAhead(out, n);
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // 0 bytes or EIO: the other end hung up. Bytes already read are given; the next call fails.
        if (!out.empty()) break;
        if (got == 0) throw std::runtime_error(_device + ": device has gone away");
        throwErrno("read");
      }
      // Without POLLIN a hang-up or error would wake poll at once forever: fail instead of spinning.
      if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        if (!out.empty()) break;
        throw std::runtime_error(_device + ": device has gone away");
      }
    }
    return out;
  }

  bool write(ByteView data) override {
    requireOpen();
    // A stop signal that arrives during the write interrupts the system call, not the write: the
    // frame goes out whole and the flow looks at the stop request afterwards.
    std::size_t done = 0;
    while (done < data.size()) {
      boost::system::error_code ec;
      done += _port.write_some(boost::asio::buffer(data.data() + done, data.size() - done), ec);
      if (ec == boost::asio::error::interrupted) continue;
      if (ec) throw std::runtime_error("write: " + ec.message());
    }
    return true;
  }

  std::size_t bytesWaiting() override {
    requireOpen();
    int count = 0;
    if (::ioctl(_port.native_handle(), FIONREAD, &count) != 0) throwErrno("FIONREAD");
    return static_cast<std::size_t>(count) + (_ahead.size() - _aheadPos);
  }

  void drain() override {
    requireOpen();
    while (::tcdrain(_port.native_handle()) != 0) {
      if (errno != EINTR) throwErrno("tcdrain");
    }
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

  // USB-serial bridges such as FTDI's hold received bytes back until their latency timer runs
  // out, 16 ms by default, before passing them on. Every 96-byte chunk of an image transfer waits
  // for its answer, so each chunk would cost up to 16 ms more; ASYNC_LOW_LATENCY asks the driver
  // for the shortest timer. Many lines refuse it (a pseudo-terminal, built-in UARTs, a user
  // without the right): they work as before, so the outcome is only recorded. A Linux call; other
  // systems keep their driver's setting.
  void requestLowLatency() {
#ifdef __linux__
    const int fd = _port.native_handle();
    serial_struct serial{};
    int error = 0;
    if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) {
      error = errno;
    } else if ((serial.flags & ASYNC_LOW_LATENCY) == 0) {
      serial.flags |= ASYNC_LOW_LATENCY;
      if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) error = errno;
    }
    if (error == 0) {
      kvoLogDebug("low latency on {}: on", _device);
    } else {
      const bool unsupported = error == ENOTTY || error == EINVAL;
      kvoLogDebug("low latency on {}: {} ({})", _device, unsupported ? "not supported" : "not set",
                  std::generic_category().message(error));
    }
#endif
  }

  void setDtr(bool on) {
    int bits = TIOCM_DTR;
    if (::ioctl(_port.native_handle(), on ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
      // Pseudo-terminals and some adapters have no modem lines.
      if (errno != ENOTTY && errno != EINVAL) throwErrno("set DTR");
    }
  }

  Bytes _ahead;  // bytes read from the line and not yet given
  std::size_t _aheadPos = 0;
  std::string _device;
  LineSettings _settings;
  boost::asio::io_context _io;
  boost::asio::serial_port _port;
};

}  // namespace

std::unique_ptr<SerialLine> makeLocalLine(const std::string& device, const LineSettings& settings) {
  return std::make_unique<LocalLine>(device, settings);
}

}  // namespace kvo
