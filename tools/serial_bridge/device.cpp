// One serial device of this host, opened for one client: exclusive (an advisory lock keeps other
// programs off it too), raw 8 data bits, 1 stop bit, no flow control, parity none or even.
#include <sys/file.h>
#include <termios.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/write.hpp>

#include "bridge_server.hpp"

namespace kvo::serial_bridge {
namespace {

using boost::asio::serial_port_base;
using ErrorCode = boost::system::error_code;

}  // namespace

Device::Device(boost::asio::io_context& ioc, std::string name) : _name(std::move(name)), _port(ioc) {}

bool Device::open(int baudrate, bool evenParity, std::string& why) {
  ErrorCode ec;
  if (baudrate <= 0) {
    why = "unsupported speed " + std::to_string(baudrate);
    return false;
  }
  _port.open(_name, ec);
  if (ec) {
    why = ec.message();
    return false;
  }
  if (::flock(_port.native_handle(), LOCK_EX | LOCK_NB) != 0) {
    why = errno == EWOULDBLOCK ? "device is in use by another process" : std::strerror(errno);
    _port.close(ec);
    return false;
  }
  const auto parity = evenParity ? serial_port_base::parity::even : serial_port_base::parity::none;
  // Each setting leaves ec set on failure; the first failure stops the rest.
  const std::function<void()> settings[] = {
      [&] { _port.set_option(serial_port_base::baud_rate(static_cast<unsigned>(baudrate)), ec); },
      [&] { _port.set_option(serial_port_base::character_size(8), ec); },
      [&] { _port.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one), ec); },
      [&] { _port.set_option(serial_port_base::parity(parity), ec); },
      [&] { _port.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none), ec); },
  };
  for (const auto& apply : settings) {
    apply();
    if (!ec) continue;
    why = ec.message();
    ErrorCode ignored;
    _port.close(ignored);
    return false;
  }
  // What the device received before this client opened it is not this client's.
  ::tcflush(_port.native_handle(), TCIFLUSH);
  return true;
}

void Device::startReading(std::weak_ptr<Session> owner) {
  _owner = std::move(owner);
  readNext();
}

void Device::readNext() {
  _port.async_read_some(boost::asio::buffer(_chunk), [self = shared_from_this()](ErrorCode ec, std::size_t n) {
    if (ec) {
      if (ec != boost::asio::error::operation_aborted) {
        kvoLogError("device {}: read: {}", self->_name, ec.message());
      }
      return;
    }
    if (auto session = self->_owner.lock()) reportInput(*session, self->_name, ByteView(self->_chunk, n));
    self->readNext();
  });
}

void Device::write(Bytes bytes, std::function<void(bool)> done) {
  _writes.push_back({std::move(bytes), std::move(done)});
  if (!_writing) writeNext();
}

void Device::writeNext() {
  if (_writes.empty()) {
    _writing = false;
    return;
  }
  _writing = true;
  boost::asio::async_write(_port, boost::asio::buffer(_writes.front().bytes),
                           [self = shared_from_this()](ErrorCode ec, std::size_t) {
                             auto done = std::move(self->_writes.front().done);
                             self->_writes.pop_front();
                             if (ec) kvoLogError("device {}: write: {}", self->_name, ec.message());
                             if (done) done(!ec);
                             self->writeNext();
                           });
}

void Device::close() {
  ErrorCode ignored;
  _port.close(ignored);  // also drops the lock; pending reads and writes end as aborted
  _owner.reset();
}

}  // namespace kvo::serial_bridge
