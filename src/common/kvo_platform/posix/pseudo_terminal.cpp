// Pseudo-terminals on POSIX systems. The speed goes through Boost.Asio's serial port option, the
// same conversion the local line's set-up uses, so the two agree on which numbers a line takes.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/asio/serial_port_base.hpp>

#include "common/kvo_platform.hpp"
#include "common/kvo_platform/pseudo_terminal.hpp"

namespace kvo::platform {

std::optional<PseudoTerminal> PseudoTerminal::open(std::int64_t speed, int& errorNumber) {
  int master = -1;
  int slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    errorNumber = errno;
    return std::nullopt;
  }
  PseudoTerminal pair(master, slave, name);
  termios settings{};
  if (::tcgetattr(slave, &settings) != 0) {
    errorNumber = errno;
    return std::nullopt;
  }
  ::cfmakeraw(&settings);
  // Asio would take 0 as B0, which hangs the line up.
  boost::system::error_code ec = make_error_code(boost::system::errc::invalid_argument);
  if (speed > 0 && speed <= 0xFFFFFFFF) {
    ec.clear();
    boost::asio::serial_port_base::baud_rate(static_cast<unsigned>(speed)).store(settings, ec);
  }
  if (ec) {
    errorNumber = EINVAL;
    return std::nullopt;
  }
  if (::tcsetattr(slave, TCSANOW, &settings) != 0 || ::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    errorNumber = errno;
    return std::nullopt;
  }
  return pair;
}

PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : _master(std::exchange(other._master, -1)),
      _slave(std::exchange(other._slave, -1)),
      _name(std::move(other._name)) {}

PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
  if (this != &other) {
    close();
    _master = std::exchange(other._master, -1);
    _slave = std::exchange(other._slave, -1);
    _name = std::move(other._name);
  }
  return *this;
}

PseudoTerminal::~PseudoTerminal() { close(); }

void PseudoTerminal::close() {
  // The slave first, as the emulator always did: the master's hang-up comes last.
  if (_slave >= 0) ::close(_slave);
  if (_master >= 0) ::close(_master);
  _slave = _master = -1;
}

std::optional<std::int64_t> PseudoTerminal::speed() const {
  termios settings{};
  if (::tcgetattr(_slave, &settings) != 0) return std::nullopt;
  boost::asio::serial_port_base::baud_rate rate;
  boost::system::error_code ec;
  rate.load(settings, ec);
  if (ec) return std::nullopt;
  return rate.value();
}

std::optional<int> PseudoTerminal::unreadBytes() const {
  int waiting = 0;
  if (::ioctl(_slave, FIONREAD, &waiting) != 0) return std::nullopt;
  return waiting;
}

PseudoTerminal::Readiness PseudoTerminal::wait(int ms, bool line, bool input) const {
  pollfd fds[2] = {};
  nfds_t count = 0;
  if (line) fds[count++] = {_master, POLLIN, 0};
  if (input) fds[count++] = {STDIN_FILENO, POLLIN, 0};
  const int n = ::poll(fds, count, ms);
  Readiness ready;
  if (n < 0) {
    ready.outcome = errno == EINTR ? Readiness::INTERRUPTED : Readiness::FAILED;
    ready.error = errno;
    return ready;
  }
  if (n == 0) return ready;
  ready.outcome = Readiness::READY;
  ready.line = line && (fds[0].revents & POLLIN) != 0;
  // The input's end shows as a hang-up or an error, without POLLIN on some systems.
  ready.input = input && (fds[count - 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return ready;
}

std::size_t PseudoTerminal::read(std::uint8_t* into, std::size_t size) const {
  const ssize_t got = ::read(_master, into, size);
  return got > 0 ? static_cast<std::size_t>(got) : 0;
}

int PseudoTerminal::write(std::span<const std::uint8_t> bytes) const { return writeAllTo(_master, bytes); }

}  // namespace kvo::platform
