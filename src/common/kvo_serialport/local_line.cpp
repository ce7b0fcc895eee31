// Local serial device over Boost.Asio's serial_port, the same on every system: opened for this
// process alone and set up raw 8N1 without flow control, read against one deadline per call with
// the bytes read ahead served from memory. What the system does differently (the open, the wait
// for input, the modem line, the queues) is the platform's (kvo_platform/serial_line.hpp).
#include <algorithm>
#include <chrono>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include "common/kvo_platform/serial_line.hpp"
#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

using Clock = std::chrono::steady_clock;
using boost::asio::serial_port_base;
using platform::LineError;

[[noreturn]] void fail(const char* step, const LineError& error) {
  throw std::runtime_error(std::string(step) + ": " + platform::lineErrorText(error));
}

// Asio's exceptions carry its own source location; the failure report wants the step and the
// system's reason only ("set speed: Invalid argument").
template <typename F>
void plainErrors(const char* step, F&& f) {
  try {
    f();
  } catch (const boost::system::system_error& e) {
    fail(step, e.code());
  }
}

// What the user can do about a device the system would not open.
OpenFailureKind openFailureKind(const LineError& error) {
  if (error == boost::system::errc::no_such_file_or_directory || error == boost::system::errc::no_such_device) {
    return OpenFailureKind::NO_DEVICE;
  }
  if (error == boost::system::errc::permission_denied) return OpenFailureKind::NO_PERMISSION;
  return OpenFailureKind::OTHER;
}

void requireSpeed(int baudrate) {
  // Asio would take 0 as B0, which hangs the line up instead of opening it.
  if (baudrate <= 0) throw std::invalid_argument("unsupported speed " + std::to_string(baudrate));
}

class LocalLine final : public SerialLine {
 public:
  LocalLine(std::string device, const LineSettings& settings)
      : _device(std::move(device)), _settings(settings), _port(_io), _input(platform::makeLineInput(_io, _port, _ahead)) {}

  ~LocalLine() override {
    try {
      shut();
    } catch (...) {
      // Only the handler of a cancelled read ran; nothing of it is needed any more.
    }
  }

  void open() override {
    requireSpeed(_settings.baudrate);
    platform::LineSetUp how;
    how.speed = static_cast<unsigned>(_settings.baudrate);
    how.evenParity = _settings.evenParity;
    how.dtr = _settings.dtr;
    how.lowLatency = true;
    const platform::LineSetUpResult setUp = platform::setUpLine(_port, _device, how);
    if (setUp.lowLatency) recordLowLatency(*setUp.lowLatency);
    if (setUp.failed == platform::LineSetUpResult::DONE) {
      try {
        _input->start();
      } catch (...) {
        shut();
        throw;
      }
      return;
    }
    // A failed open leaves the line as it was: one opened before stays open until its close.
    if (setUp.failed != platform::LineSetUpResult::OPEN) shut();  // also drops the lock
    refuse(setUp.failed, setUp.error);
  }

  bool close() override {
    _ahead.clear();
    _aheadPos = 0;
    if (!_port.is_open()) return true;
    LineError error;
    _port.close(error);
    _input->stop();
    if (error) fail("close", error);
    return true;
  }

  bool isOpen() const override { return _port.is_open(); }

  Bytes read(std::size_t n, double timeoutSeconds, const StopSource& stopSource) override {
    requireOpen();
    const auto timeout = std::chrono::duration<double>(std::max(0.0, timeoutSeconds));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    const platform::StopWatch stop{stopSource.asRule(), stopSource.stopRequested()};
    Bytes out;
    out.reserve(n);
    while (true) {
      takeAhead(out, n);
      if (out.size() >= n) return out;
      const platform::InputWait wait = _input->wait(deadline, stop);
      switch (wait.outcome) {
        case platform::InputWait::ARRIVED:
          continue;
        case platform::InputWait::TIMED_OUT:  // give what arrived
        case platform::InputWait::STOPPED:    // the flow looks at the stop request as soon as this returns
          return out;
        case platform::InputWait::GONE:
        case platform::InputWait::FAILED:
          // Bytes already read are given; the next call fails.
          if (!out.empty()) return out;
          if (wait.outcome == platform::InputWait::GONE) throw std::runtime_error(_device + ": device has gone away");
          throw std::runtime_error(wait.failure);
      }
    }
  }

  bool write(ByteView data) override {
    requireOpen();
    // A stop signal that arrives during the write interrupts the system call, not the write: the
    // frame goes out whole and the flow looks at the stop request afterwards.
    std::size_t done = 0;
    while (done < data.size()) {
      LineError error;
      done += _port.write_some(boost::asio::buffer(data.data() + done, data.size() - done), error);
      if (error == boost::asio::error::interrupted) continue;
      if (error) fail("write", error);
    }
    return true;
  }

  std::size_t bytesWaiting() override {
    requireOpen();
    const std::size_t queued = _input->queued();
    return queued + (_ahead.size() - _aheadPos);
  }

  void drain() override {
    requireOpen();
    _input->drain();
  }

  void setBaudrate(int baudrate) override {
    _settings.baudrate = baudrate;
    if (!_port.is_open()) return;
    requireSpeed(baudrate);
    plainErrors("set speed", [&] { _port.set_option(serial_port_base::baud_rate(static_cast<unsigned>(baudrate))); });
  }

  void setEvenParity(bool even) override {
    _settings.evenParity = even;
    const auto parity = even ? serial_port_base::parity::even : serial_port_base::parity::none;
    if (_port.is_open()) plainErrors("set parity", [&] { _port.set_option(serial_port_base::parity(parity)); });
  }

 private:
  // The failure report of the set-up's step that failed; a failure to claim the device carries
  // its kind, for the flow's advice.
  [[noreturn]] void refuse(platform::LineSetUpResult::Step step, const LineError& error) const {
    using Step = platform::LineSetUpResult::Step;
    const bool claiming = step == Step::OPEN || step == Step::LOCK || step == Step::RAW;
    if (claiming && platform::heldByAnother(error)) {
      throw LineOpenError(_device + ": device is in use by another process", OpenFailureKind::IN_USE);
    }
    if (claiming) {
      throw LineOpenError(std::string(step == Step::LOCK ? "flock" : "open") + ": " + platform::lineErrorText(error),
                          openFailureKind(error));
    }
    fail(step == Step::DTR ? "set DTR" : "configure", error);
  }

  // Closes after a failed open, keeping the failure that is being reported.
  void shut() {
    LineError ignored;
    _port.close(ignored);
    _input->stop();
  }

  // USB-serial bridges such as FTDI's hold received bytes back until their latency timer runs
  // out, 16 ms by default. Every 96-byte chunk of an image transfer waits for its answer, so each
  // chunk would cost up to 16 ms more. Lines that refuse the shortest timer work as before: the
  // outcome is only recorded.
  void recordLowLatency(const LineError& outcome) {
    if (!outcome) {
      kvoLogDebug("low latency on {}: on", _device);
      return;
    }
    const bool unsupported = outcome == boost::system::errc::inappropriate_io_control_operation ||
                             outcome == boost::system::errc::invalid_argument;
    kvoLogDebug("low latency on {}: {} ({})", _device, unsupported ? "not supported" : "not set",
                platform::lineErrorText(outcome));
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

  void requireOpen() const {
    if (!_port.is_open()) throw std::runtime_error(_device + ": line is not open");
  }

  Bytes _ahead;  // bytes read from the line and not yet given
  std::size_t _aheadPos = 0;
  std::string _device;
  LineSettings _settings;
  boost::asio::io_context _io;
  boost::asio::serial_port _port;
  std::unique_ptr<platform::LineInput> _input;
};

}  // namespace

std::unique_ptr<SerialLine> makeLocalLine(const std::string& device, const LineSettings& settings) {
  return std::make_unique<LocalLine>(device, settings);
}

}  // namespace kvo
