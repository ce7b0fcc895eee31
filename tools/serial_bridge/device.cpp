// One serial device of this host, opened for one client: exclusive (an advisory lock keeps other
// programs off it too), raw 8 data bits, 1 stop bit, no flow control, parity none or even. The
// line settings it had before are put back when the client is done with it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/asio/write.hpp>

#include "bridge_server.hpp"

namespace kvo::serial_bridge {
namespace {

using boost::asio::serial_port_base;
using ErrorCode = boost::system::error_code;

// True when a process this bridge can see has the terminal as its controlling terminal: a
// session's, such as a login's. The terminal interface answers that question only for the
// caller's own terminal, so the processes' status (/proc/PID/stat, field tty_nr) is read; on a
// system without /proc nothing is found and the own-terminal check stands alone.
bool someSessionControls(dev_t terminal) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return false;
  while (const dirent* entry = ::readdir(proc.get())) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // gone meanwhile, or not ours to read
    // "PID (COMMAND) STATE PPID PGRP SESSION TTY_NR ...": the command may hold any character.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long long ppid = 0, group = 0, session = 0, tty = 0;
    if (!(fields >> state >> ppid >> group >> session >> tty) || tty == 0) continue;
    // The kernel's encoding: minor bits 0-7 and 20-31, major bits 8-19.
    const auto major = static_cast<unsigned>((tty >> 8) & 0xfff);
    const auto minor = static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00));
    if (major == major(terminal) && minor == minor(terminal)) return true;
  }
  return false;
}

}  // namespace

struct Device::SavedLine {
  termios settings{};
};

Device::Device(boost::asio::io_context& ioc, std::string path, std::string name)
    : _path(std::move(path)), _name(std::move(name)), _port(ioc) {}

Device::~Device() = default;

bool Device::open(int baudrate, bool evenParity, std::string& why, const std::function<void()>& beforeLock) {
  if (baudrate <= 0 || !Port::speedSupported(baudrate)) {
    why = "unsupported speed " + std::to_string(baudrate);
    return false;
  }
  // O_NOCTTY: a terminal opened here never becomes the bridge's controlling terminal.
  const int fd = ::open(_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  const auto refuse = [&](std::string reason) {
    why = std::move(reason);
    ::close(fd);
    return false;
  };
  // Before any setting or I/O, checked at every open since a served name can be made to point
  // elsewhere: a terminal that is some session's controlling terminal (a login's, the bridge's
  // own) would hand its user's keyboard and screen to the client.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd)) return refuse("not a serial device");
  if (::tcgetsid(fd) != -1 || someSessionControls(st.st_rdev)) return refuse("a terminal in use by a session");
  // Whoever holds the device lets go only now that it is known to be servable.
  if (beforeLock) beforeLock();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    return refuse(errno == EWOULDBLOCK ? "device is in use by another process" : std::strerror(errno));
  }
  auto saved = std::make_unique<SavedLine>();
  if (::tcgetattr(fd, &saved->settings) != 0) return refuse(std::strerror(errno));
  // Raw bytes both ways, as a serial line carries them: no echo, no line editing, no signals.
  termios raw = saved->settings;
  raw.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_iflag |= IGNPAR;
  raw.c_oflag &= ~OPOST;
  raw.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~(CSIZE | PARENB);
  raw.c_cflag |= CS8 | CREAD | CLOCAL;
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return refuse(std::strerror(errno));
  ErrorCode ec;
  _port.assign(fd, ec);
  if (ec) return refuse(ec.message());
  _saved = std::move(saved);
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
    close();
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
  if (_saved && _port.is_open()) ::tcsetattr(_port.native_handle(), TCSANOW, &_saved->settings);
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

}  // namespace kvo::serial_bridge
