// Port: policy, failure reports and traffic log over one SerialLine, a local one or a bridge's
// (port_remote.cpp). The line does the I/O and throws on failure; Port turns each failure into its
// result or its KVOSerialPortException, the same way for every kind.

#include <algorithm>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/kvo_bridge/log_text.hpp"
#include "common/kvo_platform/serial_line.hpp"
#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

std::mutex g_factoryMutex;
LineFactory g_factory;

std::unique_ptr<SerialLine> makeLine(const std::string& device, const LineSettings& settings) {
  LineFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_factory;
  }
  if (factory) return factory(device, settings);
  return makeLocalLine(device, settings);
}

}  // namespace

bool Port::speedSupported(std::int64_t speed) { return platform::speedSupported(speed); }

void kvoSetLineFactory(LineFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

Port::Port(const std::string& portname, int baudrate, bool bEmulate9b, bool bRaiseEx, bool dtr)
    : _requested(portname), _baudrate(baudrate), _b9b(bEmulate9b), _raise_exception(bRaiseEx), _dtr(dtr) {
  ResolvedPortName resolved = resolvePortName(portname);
  _dev_name = std::move(resolved.device);
  _host = std::move(resolved.host);
  kvoLogDebug("Port: Init serial:{} baud:{}", nameForLog(), _baudrate);
  // Creation never fails: a line that cannot be made shows up as a failing Open.
  if (!_dev_name) return;
  const LineSettings settings{_baudrate, _b9b, _dtr};
  try {
    _line = _host ? makeRemoteLine(*_dev_name, *_host, settings) : makeLine(*_dev_name, settings);
  } catch (const std::exception&) {
    _line.reset();
  }
  // A bridge's line waits the recorded read time-out from the start.
  if (_host) _line_timeout = _timeout;
}

Port::~Port() {
  _raise_exception = false;
  try {
    Close(true);
  } catch (...) {
    // Destruction stays silent whatever the line does.
  }
}

namespace {
// The text of the exception being handled, or "" outside a catch block.
std::string currentFailure() {
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
    }
  }
  return {};
}
}  // namespace

void Port::raise(const char* what) const {
  std::string detail = nameForLog();
  if (_host) detail += "@" + bridge::hostForLog(*_host);
  const std::string reason = currentFailure();
  if (!reason.empty() && reason != what) detail += ": " + reason;
  throw KVOSerialPortException(what, detail);
}

std::string Port::unresolvedName() const {
  const auto [device, host] = _extractWebSerialAddr(_requested);
  const std::string shownHost = host ? bridge::hostForLog(*host) : std::string();
  const auto at = _requested.find('@');
  const std::string alias = _requested.substr(0, at);
  const auto listed = [](std::size_t n) { return fmt::format("{} port{} listed", n, n == 1 ? "" : "s"); };
  if (!host) {
    return fmt::format("no port of this machine matches {} ({}; kvo_open_thread ports shows them)", alias,
                       listed(portList().size()));
  }
  const auto listing = extractHostInfo(*host);
  if (!listing) return fmt::format("no port listing from the bridge at ws://{}", shownHost);
  return fmt::format("no port of {} matches {} ({}; kvo_open_thread ports --host {} shows them)", shownHost, alias,
                     listed(listing->size()), shownHost);
}

std::string Port::nameForLog() const { return _dev_name ? *_dev_name : std::string("None"); }

bool Port::isOpened() const { return _port_opened && _line && _line->linkUp(); }

bool Port::hasWorker() const { return _line && _line->hasWorker(); }

template <typename Operation>
auto Port::attempt(const char* report, const char* what, Operation&& operation)
    -> std::optional<decltype(operation())> {
  try {
    auto result = operation();
    if (_raise_exception && !_line->linkUp()) throw KVOSerialPortException("Sock closed");
    return result;
  } catch (const std::exception&) {
    kvoProcessException(report);
    if (_raise_exception) raise(what);
    return std::nullopt;
  }
}

Port::OpenResult Port::Open(bool bForce) {
  _port_opened = false;
  // An alias that matches no port: its text already points to the listing.
  if (!_dev_name) return {OpenFailure{OpenFailureKind::OTHER, unresolvedName()}};
  OpenFailure failure;
  try {
    if (!_line) throw std::runtime_error("no line could be made for this device");
    if (bForce) {
      _line->openTakingOver();
    } else {
      _line->open();
    }
    _port_opened = true;
    return {};
  } catch (const LineRefusal& refusal) {
    return {OpenFailure{refusal.kind(), refusal.what()}};
  } catch (const std::exception& e) {
    const auto* known = dynamic_cast<const LineOpenError*>(&e);
    failure = {known != nullptr ? known->kind() : OpenFailureKind::OTHER, e.what()};
    kvoProcessException("Port.Open");
    if (_raise_exception) raise("Can't open port");
  }
  return {std::move(failure)};
}

bool Port::Write(ByteView buf) {
  if (!isOpened()) {
    if (_raise_exception) raise("Port is not open");
    return false;
  }
  // The dump costs more than the write on a busy line; build it only when it is kept.
  if (kvoLogEnabled(LOG_INFO)) {
    kvoLogWrite(LOG_INFO, fmt::format("SerialPort.Write({}):{}", nameForLog(), splitHexBuff(buf)));
  }
  return attempt("Port.Write", "Write", [&] { return _line->write(buf); }).value_or(false);
}

Bytes Port::Read(std::size_t size) {
  if (size == 0) return {};
  if (!isOpened()) {
    if (_raise_exception) raise("Port is not open");
    return {};
  }
  auto data = attempt("Port.Read", "Read", [&] { return _line->read(size, _line_timeout, _stop); });
  if (!data) return {};
  if (data->empty() && _line->wholeReads()) kvoLogInfo("timeout read from port:{}", nameForLog());
  if (kvoLogEnabled(LOG_INFO)) {
    kvoLogWrite(LOG_INFO, fmt::format("SerialPort.Read({}):{}", nameForLog(), splitHexBuff(*data)));
  }
  return std::move(*data);
}

std::size_t Port::inWaiting() {
  if (!isOpened()) {
    if (_raise_exception) raise("Port is not open");
    return 0;
  }
  return attempt("Port.inWaiting", "inWaiting", [&] { return _line->bytesWaiting(); }).value_or(0);
}

void Port::Flush() {
  if (!_port_opened) return;
  // No caller acts on a failed drain (the device vanished); the report keeps it visible and the
  // next Read or Write fails by the policy. A bridge passes each write on before it answers, so
  // its line has nothing to wait for.
  try {
    _line->drain();
  } catch (const std::exception&) {
    kvoProcessException("Port.Flush");
  }
}

void Port::Close(bool b_silent) {
  // A name that led to no device has no line: a local one still says it closed, as it always did.
  bool closed = !_host;
  try {
    if (_line) closed = _line->close();
  } catch (const std::exception&) {
    _port_opened = false;
    if (!b_silent) kvoProcessException("Port.Close");
    if (_raise_exception) raise("Close");
    return;
  }
  _port_opened = false;
  if (closed && !b_silent) kvoLogInfo("Port {} has been closed!", nameForLog());
}

void Port::setReadTimeout(double val) {
  _timeout = val;
  _line_timeout = val;
}

void Port::setNetworkResponseTimeout(double resp_timeout) {
  _resp_timeout = resp_timeout;
  if (_line) _line->setResponseTimeout(resp_timeout);
}

void Port::setBaudrate(int baud) {
  _baudrate = baud;
  if (!_line) return;
  // The line keeps the speed for its next open even when an open line refuses it.
  try {
    _line->setBaudrate(baud);
  } catch (const std::exception&) {
    kvoProcessException("Port.setBaudrate");
  }
}

void Port::set9bMode(bool mode) {
  _b9b = mode;
  if (!_line) return;
  try {
    _line->setEvenParity(mode);
  } catch (const std::exception&) {
    kvoProcessException("Port.set9bMode");
  }
}

}  // namespace kvo
