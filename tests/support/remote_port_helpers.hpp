// Helpers of the remote port's unit tests: records split by thread, bounded waits, loopback
// ports where nothing or nobody useful listens, and the fixture naming COM3 on a bridge.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "support/port_helpers.hpp"
#include "support/scripted_bridge.hpp"

namespace kvo::test {

// Records of the caller's thread and of the worker, each in its own order. The worker's view of
// its connection names an ephemeral local port, shown as "*".
struct ByThread {
  Records caller, worker;
};
inline ByThread byThread(const Records& records) {
  ByThread split;
  static const std::regex ephemeral(R"(\(127\.0\.0\.1:\d+ -> )");
  for (const auto& r : records) {
    const auto bar = r.find('|');
    const std::string text = r.substr(bar + 1);
    if (r.compare(0, bar, "MainThread") == 0) {
      split.caller.push_back(text);
    } else {
      split.worker.push_back(std::regex_replace(text, ephemeral, "(127.0.0.1:* -> "));
    }
  }
  return split;
}

// Waits until cond holds, testing it again after each short pause, for at most deadline.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
  const auto end = Clock::now() + deadline;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A loopback port where nothing listens, and a listener that accepts but never answers.
class SilentListener {
 public:
  explicit SilentListener(bool listen) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    if (listen) {
      ::listen(_fd, 4);
    } else {
      ::close(_fd);  // the port stays free for a while: nothing listens there
      _fd = -1;
    }
  }
  ~SilentListener() {
    if (_peer >= 0) ::close(_peer);
    if (_fd >= 0) ::close(_fd);
  }
  const std::string& host() const { return _host; }
  // Accepts the client's TCP connection (bounded wait).
  bool acceptClient() {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    _peer = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return _peer >= 0;
  }
  // True once the client closed its side (end of file), within the deadline.
  bool clientClosed(int deadlineMs = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(deadlineMs);
    while (Clock::now() < end) {
      pollfd p{_peer, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char sink[512];
      const ssize_t n = ::read(_peer, sink, sizeof sink);
      if (n <= 0) return true;  // the handshake request is read and dropped
    }
    return false;
  }

 private:
  int _fd = -1;
  int _peer = -1;
  std::string _host;
};

class RemotePortTest : public ::testing::Test {
 protected:
  std::string nameOn(const ScriptedBridge& bridge) const { return "COM3@" + bridge.host(); }
};

}  // namespace kvo::test
