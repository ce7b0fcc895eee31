// Port: policy, failure reports and traffic log over one SerialLine (local kind) or the bridge's
// worker (remote kind, port_remote.cpp). The line does the I/O and throws on failure; Port turns
// each failure into its result or its KVOSerialPortException.

#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/kvo_serialport.hpp"
#include "common/kvo_serialport/bridge_text.hpp"
#include "common/kvo_serialport/remote_line.hpp"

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
  try {
    if (_host) {
      _remote = std::make_unique<RemoteLine>(*_dev_name, *_host);
    } else {
      _ser = makeLine(*_dev_name, LineSettings{_baudrate, _b9b, _dtr});
    }
  } catch (const std::exception&) {
    _ser.reset();
    _remote.reset();
  }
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
thread_local std::string t_openFailure;  // Port::lastOpenFailure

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

const std::string& Port::lastOpenFailure() { return t_openFailure; }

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

void Port::noteOpenFailure(const std::string& why) const { t_openFailure = why; }

std::string Port::nameForLog() const { return _dev_name ? *_dev_name : std::string("None"); }

bool Port::isOpened() const {
  if (_host) return _port_opened && _remote && _remote->connected();
  return _port_opened;
}

bool Port::hasWorker() const { return _remote && _remote->hasWorker(); }

bool Port::Open(bool bForce) {
  if (_host) return remoteOpen(bForce);
  _port_opened = false;
  if (!_dev_name) {
    noteOpenFailure(unresolvedName());
    return false;
  }
  try {
    if (!_ser) throw std::runtime_error("no line could be made for this device");
    _ser->open();
    _port_opened = true;
  } catch (const std::exception&) {
    _port_opened = false;
    noteOpenFailure(currentFailure());
    kvoProcessException("Port.Open");
    if (_raise_exception) raise("Can't open port");
  }
  return _port_opened;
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
  if (_host) return remoteWrite(buf);
  try {
    _ser->write(buf);
    return true;
  } catch (const std::exception&) {
    kvoProcessException("Port.Write");
    if (_raise_exception) raise("Write");
    return false;
  }
}

Bytes Port::Read(std::size_t size) {
  if (size == 0) return {};
  if (!isOpened()) {
    if (_raise_exception) raise("Port is not open");
    return {};
  }
  if (_host) return remoteRead(size);
  Bytes data;
  try {
    data = _ser->read(size, _line_timeout);
  } catch (const std::exception&) {
    kvoProcessException("Port.Read");
    if (_raise_exception) raise("Read");
    return {};
  }
  if (kvoLogEnabled(LOG_INFO)) {
    kvoLogWrite(LOG_INFO, fmt::format("SerialPort.Read({}):{}", nameForLog(), splitHexBuff(data)));
  }
  return data;
}

std::size_t Port::inWaiting() {
  if (!isOpened()) {
    if (_raise_exception) raise("Port is not open");
    return 0;
  }
  if (_host) return remoteInWaiting();
  try {
    return _ser->bytesWaiting();
  } catch (const std::exception&) {
    kvoProcessException("Port.inWaiting");
    if (_raise_exception) raise("inWaiting");
    return 0;
  }
}

void Port::Flush() {
  // The bridge passes each write on before it answers: nothing is left to wait for.
  if (_host || !_port_opened) return;
  // No caller acts on a failed drain (the device vanished); the report keeps it visible and the
  // next Read or Write fails by the policy.
  try {
    _ser->drain();
  } catch (const std::exception&) {
    kvoProcessException("Port.Flush");
  }
}

void Port::Close(bool b_silent) {
  if (_host) {
    remoteClose(b_silent);
    return;
  }
  try {
    if (_ser) _ser->close();
  } catch (const std::exception&) {
    _port_opened = false;
    if (!b_silent) kvoProcessException("Port.Close");
    if (_raise_exception) raise("Close");
    return;
  }
  _port_opened = false;
  if (!b_silent) kvoLogInfo("Port {} has been closed!", nameForLog());
}

void Port::setReadTimeout(double val) {
  _timeout = val;
  _line_timeout = val;
}

void Port::setBaudrate(int baud) {
  _baudrate = baud;
  if (!_ser) return;
  // The line keeps the speed for its next open even when an open line refuses it.
  try {
    _ser->setBaudrate(baud);
  } catch (const std::exception&) {
    kvoProcessException("Port.setBaudrate");
  }
}

void Port::set9bMode(bool mode) {
  _b9b = mode;
  if (!_ser) return;
  try {
    _ser->setEvenParity(mode);
  } catch (const std::exception&) {
    kvoProcessException("Port.set9bMode");
  }
}

}  // namespace kvo
