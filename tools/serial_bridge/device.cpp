// One serial device of this host, opened for one client: exclusive (an advisory lock keeps other
// programs off it too), raw 8 data bits, 1 stop bit, no flow control, parity none or even. The
// line settings it had before are put back when the client is done with it.
#include <memory>

#include <boost/asio/write.hpp>

#include "bridge_server.hpp"
#include "common/kvo_platform/serial_line.hpp"

namespace kvo::bridge {

using ErrorCode = boost::system::error_code;

struct Device::SavedLine {
  platform::SavedLine line;
};

namespace {

// Why a device in this use is not served.
std::string refusedUse(platform::TerminalUse use) {
  switch (use) {
    case platform::TerminalUse::NOT_A_TERMINAL:
      return "not a serial device";
    case platform::TerminalUse::SESSION_TERMINAL:
      return "a terminal in use by a session";
    case platform::TerminalUse::SESSIONS_HIDDEN:
      // Unseen is not unused.
      return "cannot tell whether a session uses this terminal: /proc hides other users' processes";
    case platform::TerminalUse::SERIAL_LINE:
      break;
  }
  return {};
}

}  // namespace

Device::Device(boost::asio::io_context& ioc, std::string path, std::string name)
    : _path(std::move(path)), _name(std::move(name)), _port(ioc) {}

Device::~Device() = default;

bool Device::open(int baudrate, bool evenParity, std::string& why, const std::function<void()>& beforeLock) {
  if (baudrate <= 0 || !platform::speedSupported(baudrate)) {
    why = "unsupported speed " + std::to_string(baudrate);
    return false;
  }
  auto saved = std::make_unique<SavedLine>();
  platform::LineSetUp how;
  how.speed = static_cast<unsigned>(baudrate);
  how.evenParity = evenParity;
  // Served only when known to be no session's terminal, and whoever holds the device lets go only
  // once it is known to be servable.
  how.servedToOthers = true;
  how.beforeLock = beforeLock;
  how.saved = &saved->line;
  const platform::LineSetUpResult setUp = platform::setUpLine(_port, _path, how);
  using Step = platform::LineSetUpResult::Step;
  // What the device received before this client opened it is not this client's; when the system
  // cannot drop it, the client is served all the same.
  if (setUp.failed == Step::DONE || setUp.failed == Step::DROP_INPUT) {
    _saved = std::move(saved);
    return true;
  }
  if (setUp.failed == Step::CONFIGURE) {
    // The settings from before are put back as the device closes.
    _saved = std::move(saved);
    why = setUp.error.message();
    close();
    return false;
  }
  why = setUp.failed == Step::TERMINAL ? refusedUse(setUp.use)
        : setUp.failed == Step::LOCK && platform::heldByAnother(setUp.error) ? "device is in use by another process"
                                                                              : setUp.error.message();
  ErrorCode ignored;
  _port.close(ignored);
  return false;
}

void Device::startReading(std::weak_ptr<Session> owner) {
  _owner = std::move(owner);
  readNext();
}

void Device::resumeInput() {
  if (!_held || _closed) return;
  _held = false;
  readNext();
}

void Device::readNext() {
  if (_reading || _closed) return;
  _reading = true;
  _port.async_read_some(boost::asio::buffer(_chunk), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
    self->_reading = false;
    if (self->_closed || ec == boost::asio::error::operation_aborted) return;
    if (ec) return self->failed("read: " + ec.message());
    kvoHopMark(Hop::DeviceInput);
    const auto session = self->_owner.lock();
    // The owner holds input back while its client does not read: the rest waits in the device.
    if (session && !reportInput(*session, *self, ByteView(self->_chunk, n))) {
      self->_held = true;
      return;
    }
    self->readNext();
  });
}

bool Device::write(Bytes bytes, std::function<void(bool)> done) {
  if (_closed || _queued + bytes.size() > DEVICE_QUEUE_MAX) return false;
  _queued += bytes.size();
  _writes.push_back({std::move(bytes), std::move(done)});
  if (!_writing) writeNext();
  return true;
}

void Device::writeNext() {
  if (_writes.empty() || _closed) {
    _writing = false;
    return;
  }
  _writing = true;
  boost::asio::async_write(_port, boost::asio::buffer(_writes.front().bytes),
                           [self = shared_from_this()](ErrorCode ec, std::size_t) { self->written(ec); });
}

void Device::written(ErrorCode ec) {
  _writing = false;
  // The bytes stayed queued while the write used them, also when the device was closed meanwhile.
  auto done = std::move(_writes.front().done);
  if (!_closed) _queued -= _writes.front().bytes.size();
  _writes.pop_front();
  // A failed device closes its session before the write's handler hears of the failure.
  if (ec && !_closed && ec != boost::asio::error::operation_aborted) failed("write: " + ec.message());
  if (done) done(!ec);
  if (!ec && !_closed) writeNext();
}

void Device::failed(const std::string& what) {
  kvoLogError("device {} failed: {}", bridge::escapedForLog(_path), what);
  // The session hears it first: it closes (answering nothing more) before the pending writes
  // learn that their bytes were not written.
  if (const auto session = _owner.lock()) reportDeviceFailure(*session, *this, what);
  close();
}

void Device::close() {
  if (_closed) return;
  _closed = true;
  if (_saved) platform::restoreLine(_port, _saved->line);
  ErrorCode ignored;
  _port.close(ignored);  // also drops the lock; pending reads and writes end as aborted
  _owner.reset();
  // The handlers of writes still queued learn that their bytes were not written; the one being
  // written keeps its bytes until its completion comes.
  _queued = 0;
  for (auto& pending : _writes) {
    auto done = std::move(pending.done);
    pending.done = nullptr;
    if (done) done(false);
  }
  _writes.erase(_writing && !_writes.empty() ? _writes.begin() + 1 : _writes.begin(), _writes.end());
}

}  // namespace kvo::bridge
