// Serial lines on POSIX systems: open(2) and flock(2), the terminal interface's raw mode, the modem
// line and queues through ioctl, and input read by polling the descriptor against one deadline.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/serial.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "common/kvo_platform/serial_line.hpp"

namespace kvo::platform {

struct SavedLine::Settings {
  termios terminal{};
};

namespace {

LineError lastError() { return LineError(errno, boost::system::system_category()); }

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Whether /proc hides other users' processes from this one (mounted with hidepid=, as systemd's
// ProtectProc= does, or a hardened system's): seen at PID 1, which every system has and which
// belongs to root, or to whoever started a container, not to a service's user.
bool processesHidden() {
  const int fd = ::open("/proc/1/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

// What the processes' status says of a terminal.
enum class SessionScan { NONE, CONTROLLED, HIDDEN };

// CONTROLLED when a process this program can see has the terminal as its controlling terminal: a
// session's, such as a login's. The terminal interface answers that question only for the
// caller's own terminal, so the processes' status (/proc/PID/stat, field tty_nr) is read; on a
// system without /proc nothing is found and the own-terminal check stands alone. HIDDEN when none
// was found but /proc hides the processes of other users, whose sessions were not seen.
SessionScan someSessionControls(dev_t terminal) {
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return SessionScan::NONE;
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
    if (major == major(terminal) && minor == minor(terminal)) return SessionScan::CONTROLLED;
  }
  return processesHidden() ? SessionScan::HIDDEN : SessionScan::NONE;
}

// Polls the descriptor and reads all that waits into ahead.
class PolledInput final : public LineInput {
 public:
  PolledInput(boost::asio::serial_port& port, std::vector<std::uint8_t>& ahead) : _port(port), _ahead(ahead) {}

  void start() override {}
  void stop() override {}

  InputWait wait(Clock::time_point deadline, const StopWatch& stop) override {
    const int fd = _port.native_handle();
    while (true) {
      const auto left = std::chrono::duration<double, std::milli>(deadline - Clock::now());
      const int waitMs = left.count() > 0 ? static_cast<int>(std::ceil(left.count())) : 0;
      pollfd pfd{fd, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, waitMs);
      if (ready < 0) {
        // A stop request ends the wait at once: the flow looks at it as soon as the read returns.
        if (errno == EINTR && stop.requested()) return {InputWait::STOPPED, {}};
        if (errno == EINTR) continue;
        throwErrno("poll");
      }
      if (ready == 0) return {InputWait::TIMED_OUT, {}};
      if (pfd.revents & POLLIN) {
        // Read all that waits: the framer asks for one byte at a time, and serving the rest of
        // an answer from memory saves two system calls per byte.
        std::uint8_t chunk[4096];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
          _ahead.insert(_ahead.end(), chunk, chunk + got);
          return {InputWait::ARRIVED, {}};
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // 0 bytes or EIO: the other end hung up.
        if (got == 0) return {InputWait::GONE, {}};
        return {InputWait::FAILED, std::system_error(errno, std::generic_category(), "read").what()};
      }
      // Without POLLIN a hang-up or error would wake poll at once forever: fail instead of spinning.
      if (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) return {InputWait::GONE, {}};
    }
  }

  std::size_t queued() override {
    int count = 0;
    if (::ioctl(_port.native_handle(), FIONREAD, &count) != 0) throwErrno("FIONREAD");
    return static_cast<std::size_t>(count);
  }

  void drain() override {
    while (::tcdrain(_port.native_handle()) != 0) {
      if (errno != EINTR) throwErrno("tcdrain");
    }
  }

 private:
  boost::asio::serial_port& _port;
  std::vector<std::uint8_t>& _ahead;
};

}  // namespace

LineError openLine(boost::asio::serial_port& port, const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return lastError();
  LineError error;
  port.assign(fd, error);
  if (error) ::close(fd);
  return error;
}

LineError lockLine(boost::asio::serial_port& port) {
  if (::flock(port.native_handle(), LOCK_EX | LOCK_NB) != 0) return lastError();
  return {};
}

bool heldByAnother(const LineError& error) { return error == LineError(EWOULDBLOCK, boost::system::system_category()); }

LineError makeRaw(boost::asio::serial_port& port, SavedLine* saved) {
  const int fd = port.native_handle();
  auto before = std::make_shared<SavedLine::Settings>();
  if (::tcgetattr(fd, &before->terminal) != 0) return lastError();
  termios raw = before->terminal;
  ::cfmakeraw(&raw);
  raw.c_iflag |= IGNPAR;
  raw.c_cflag |= CREAD | CLOCAL;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return lastError();
  if (saved) saved->settings = std::move(before);
  return {};
}

void restoreLine(boost::asio::serial_port& port, const SavedLine& saved) {
  if (saved.settings && port.is_open()) ::tcsetattr(port.native_handle(), TCSANOW, &saved.settings->terminal);
}

LineError setDtr(boost::asio::serial_port& port, bool on) {
  int bits = TIOCM_DTR;
  if (::ioctl(port.native_handle(), on ? TIOCMBIS : TIOCMBIC, &bits) == 0) return {};
  // Pseudo-terminals and some adapters have no modem lines.
  if (errno == ENOTTY || errno == EINVAL) return {};
  return lastError();
}

// Many lines refuse the low latency (a pseudo-terminal, built-in UARTs, a user without the right):
// they work as before. A Linux call; other systems keep their driver's setting.
std::optional<LineError> requestLowLatency([[maybe_unused]] boost::asio::serial_port& port) {
#ifdef __linux__
  const int fd = port.native_handle();
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0) return lastError();
  if ((serial.flags & ASYNC_LOW_LATENCY) != 0) return LineError();
  serial.flags |= ASYNC_LOW_LATENCY;
  if (::ioctl(fd, TIOCSSERIAL, &serial) != 0) return lastError();
  return LineError();
#else
  return std::nullopt;
#endif
}

LineError dropInput(boost::asio::serial_port& port) {
  if (::tcflush(port.native_handle(), TCIFLUSH) != 0) return lastError();
  return {};
}

std::string lineErrorText(const LineError& error) { return error.message(); }

bool systemNamesSpeed(std::int64_t speed) {
  // Every speed the terminal interface names is also taken as its number (glibc, and the BSDs,
  // whose names are the numbers).
  termios settings{};
  return speed > 0 && speed <= std::numeric_limits<speed_t>::max() &&
         ::cfsetspeed(&settings, static_cast<speed_t>(speed)) == 0;
}

TerminalUse terminalUse(boost::asio::serial_port& port) {
  const int fd = port.native_handle();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || !::isatty(fd)) return TerminalUse::NOT_A_TERMINAL;
  if (::tcgetsid(fd) != -1) return TerminalUse::SESSION_TERMINAL;
  switch (someSessionControls(st.st_rdev)) {
    case SessionScan::CONTROLLED:
      return TerminalUse::SESSION_TERMINAL;
    case SessionScan::HIDDEN:
      return TerminalUse::SESSIONS_HIDDEN;
    case SessionScan::NONE:
      break;
  }
  return TerminalUse::SERIAL_LINE;
}

std::unique_ptr<LineInput> makeLineInput(boost::asio::io_context&, boost::asio::serial_port& port,
                                         std::vector<std::uint8_t>& ahead) {
  return std::make_unique<PolledInput>(port, ahead);
}

}  // namespace kvo::platform
