// A pseudo-terminal made by the test: the bridge serves its device while the test plays the
// adapter on the other side, writing floods into it or leaving it unread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

namespace kvo::test {

class PtyPair {
 public:
  PtyPair() {
    _master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (_master < 0 || ::grantpt(_master) != 0 || ::unlockpt(_master) != 0) throw std::runtime_error("posix_openpt");
    _device = ::ptsname(_master);
    // The test keeps the device open too, so its line settings live between the bridge's opens.
    _slave = ::open(_device.c_str(), O_RDWR | O_NOCTTY);
    if (_slave < 0) throw std::runtime_error("open " + _device);
  }
  ~PtyPair() {
    ::close(_slave);
    ::close(_master);
  }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  const std::string& device() const { return _device; }
  int slave() const { return _slave; }

  // Writes up to total bytes into the device's input; stops early once the device has taken
  // nothing for stall. Gives the bytes written.
  std::size_t flood(std::size_t total, std::chrono::milliseconds stall) {
    static const std::string chunk(4096, 'U');
    std::size_t written = 0;
    while (written < total) {
      pollfd p{_master, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(stall.count())) <= 0) break;
      const ssize_t n = ::write(_master, chunk.data(), std::min(chunk.size(), total - written));
      if (n > 0) written += static_cast<std::size_t>(n);
    }
    return written;
  }

  // Reads and drops what was written to the device, until nothing came for quiet.
  std::size_t drain(std::chrono::milliseconds quiet) {
    char sink[65536];
    std::size_t read = 0;
    while (true) {
      pollfd p{_master, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) return read;
      const ssize_t n = ::read(_master, sink, sizeof sink);
      if (n <= 0) return read;
      read += static_cast<std::size_t>(n);
    }
  }

 private:
  int _master = -1, _slave = -1;
  std::string _device;
};

}  // namespace kvo::test
