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
    claim();
    try {
      if (const auto error = platform::configureLine(_port, static_cast<unsigned>(_settings.baudrate),
                                                     _settings.evenParity)) {
        fail("configure", error);
      }
      if (const auto error = platform::setDtr(_port, _settings.dtr)) fail("set DTR", error);
      recordLowLatency();
      // Bytes left from before this open (an answer a previous run never read) would be taken
      // as the answer to the first request.
      if (const auto error = platform::dropInput(_port)) fail("configure", error);
      _input->start();
    } catch (...) {
      shut();  // also drops the lock
      throw;
    }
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

  Bytes read(std::size_t n, double timeoutSeconds) override {
    requireOpen();
    const auto timeout = std::chrono::duration<double>(std::max(0.0, timeoutSeconds));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
    const platform::StopWatch stop{&InterruptScope::interrupted, InterruptScope::interrupted()};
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
  // Opens the device raw and takes it for this process alone; what was opened is closed again when
  // a later step fails.
  void claim() {
    if (const auto error = platform::openLine(_port, _device)) refuse("open", error);
    LineError error = platform::makeRaw(_port);
    const char* step = "open";
    if (!error) {
      error = platform::lockLine(_port);
      step = "flock";
    }
    if (!error) return;
    shut();
    refuse(step, error);
  }

  [[noreturn]] void refuse(const char* step, const LineError& error) const {
    if (platform::heldByAnother(error)) throw std::runtime_error(_device + ": device is in use by another process");
    fail(step, error);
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
  void recordLowLatency() {
    const auto outcome = platform::requestLowLatency(_port);
    if (!outcome) return;
    if (!*outcome) {
      kvoLogDebug("low latency on {}: on", _device);
      return;
    }
    const bool unsupported = *outcome == boost::system::errc::inappropriate_io_control_operation ||
                             *outcome == boost::system::errc::invalid_argument;
    kvoLogDebug("low latency on {}: {} ({})", _device, unsupported ? "not supported" : "not set",
                platform::lineErrorText(*outcome));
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
