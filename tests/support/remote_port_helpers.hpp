// Helpers of the remote port's unit tests: records split by thread, bounded waits, loopback
// ports where nothing or nobody useful listens, and the fixture naming COM3 on a bridge.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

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
  explicit SilentListener(bool listen) : _acceptor(_io), _peer(_io) {
    const boost::asio::ip::tcp::endpoint loopback(boost::asio::ip::address_v4::loopback(), 0);
    _acceptor.open(loopback.protocol());
    _acceptor.bind(loopback);
    _host = "127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port());
    if (listen) {
      _acceptor.listen(4);
    } else {
      _acceptor.close();  // the port stays free for a while: nothing listens there
    }
  }
  const std::string& host() const { return _host; }
  // Accepts the client's TCP connection (bounded wait).
  bool acceptClient() {
    bool accepted = false;
    _acceptor.async_accept(_peer, [&](const boost::system::error_code& ec) { accepted = !ec; });
    runFor(std::chrono::seconds(5), _acceptor);
    return accepted;
  }
  // True once the client closed its side (end of file), within the deadline.
  bool clientClosed(int deadlineMs = 5000) {
    bool closed = false;
    char sink[512];
    // The handshake request is read and dropped.
    std::function<void()> readMore = [&] {
      _peer.async_read_some(boost::asio::buffer(sink), [&](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
          closed = ec != boost::asio::error::operation_aborted;
        } else {
          readMore();
        }
      });
    };
    readMore();
    runFor(std::chrono::milliseconds(deadlineMs), _peer);
    return closed;
  }

 private:
  // Runs the pending operation of `owner` until it completes or the deadline passes; then it is
  // cancelled and its handler has run, so nothing is left that refers to the caller's frame.
  template <typename Owner>
  void runFor(std::chrono::milliseconds deadline, Owner& owner) {
    _io.restart();
    _io.run_for(deadline);
    boost::system::error_code ignored;
    owner.cancel(ignored);
    _io.restart();
    _io.run();
  }

  boost::asio::io_context _io;
  boost::asio::ip::tcp::acceptor _acceptor;
  boost::asio::ip::tcp::socket _peer;
  std::string _host;
};

class RemotePortTest : public ::testing::Test {
 protected:
  std::string nameOn(const ScriptedBridge& bridge) const { return "COM3@" + bridge.host(); }
};

}  // namespace kvo::test
