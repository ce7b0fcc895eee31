#include "support/ws_test_client.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

namespace kvo::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

}  // namespace

WsTestClient::WsTestClient(const std::string& host, Millis deadline) : _ws(_ioc) {
  const auto colon = host.rfind(':');
  tcp::resolver resolver(_ioc);
  const auto endpoints = resolver.resolve(host.substr(0, colon), host.substr(colon + 1));
  bool done = false;
  ErrorCode result;
  beast::get_lowest_layer(_ws).async_connect(endpoints, [&](ErrorCode ec, const tcp::endpoint&) {
    result = ec;
    done = true;
  });
  if (!runUntil(done, deadline) || result) throw std::runtime_error("cannot connect to " + host);
}

WsTestClient::~WsTestClient() { drop(); }

bool WsTestClient::runUntil(const bool& done, Millis deadline, bool dropAtDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  _ioc.restart();
  while (!done && std::chrono::steady_clock::now() < until) {
    _ioc.run_one_until(until);
  }
  if (done) return true;
  if (!dropAtDeadline) return false;
  // The operation still pending ends with the socket.
  drop();
  _ioc.restart();
  while (!done) _ioc.run_one();
  return false;
}

std::string testBridgeSecret() {
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  const std::string directory = state && state[0] ? std::string(state) : std::string(home ? home : "") + "/.local/state";
  std::ifstream file(directory + "/kvo-serial-bridge/token");
  std::string secret;
  std::getline(file, secret);
  return secret;
}

int WsTestClient::handshake(const std::optional<std::string>& givenTarget, const std::optional<std::string>& origin,
                            Millis deadline) {
  const std::string target = givenTarget.value_or("/" + testBridgeSecret());
  if (origin) {
    _ws.set_option(websocket::stream_base::decorator(
        [origin = *origin](websocket::request_type& request) { request.set(http::field::origin, origin); }));
  }
  websocket::response_type response;
  bool done = false;
  ErrorCode result;
  _ws.async_handshake(response, "localhost", target, [&](ErrorCode ec) {
    result = ec;
    done = true;
  });
  if (!runUntil(done, deadline)) return 0;
  if (result && result != websocket::error::upgrade_declined) return 0;
  _refusalText = response.body();
  return static_cast<int>(response.result_int());
}

bool WsTestClient::send(const std::string& text, Millis deadline) {
  bool done = false;
  ErrorCode result;
  _ws.text(true);
  _ws.async_write(boost::asio::buffer(text), [&](ErrorCode ec, std::size_t) {
    result = ec;
    done = true;
  });
  return runUntil(done, deadline) && !result;
}

bool WsTestClient::trySend(const std::string& text, Millis deadline) {
  _pendingText = text;
  _sendDone = false;
  _ws.text(true);
  _ws.async_write(boost::asio::buffer(_pendingText), [this](ErrorCode, std::size_t) { _sendDone = true; });
  return runUntil(_sendDone, deadline, false);
}

std::optional<std::string> WsTestClient::receive(Millis deadline) {
  if (_closed) return std::nullopt;
  bool done = false;
  ErrorCode result;
  _ws.async_read(_incoming, [&](ErrorCode ec, std::size_t) {
    result = ec;
    done = true;
  });
  if (!runUntil(done, deadline) || result) {
    _closed = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(_incoming.data());
  _incoming.consume(_incoming.size());
  return text;
}

std::optional<std::string> WsTestClient::receiveResponse(Millis deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto message = receive(left);
    if (!message || message->find("\"response\"") != std::string::npos) return message;
  }
}

std::string WsTestClient::closeReason() const {
  const auto& reason = _ws.reason();
  return std::string(reason.reason.data(), reason.reason.size());
}

void WsTestClient::startClose() {
  _ws.async_close(websocket::close_code::normal, [](ErrorCode) {});
  _ioc.restart();
  _ioc.poll();
}

bool WsTestClient::sendRaw(const std::string& bytes, Millis deadline) {
  bool done = false;
  ErrorCode result;
  boost::asio::async_write(beast::get_lowest_layer(_ws).socket(), boost::asio::buffer(bytes),
                           [&](ErrorCode ec, std::size_t) {
                             result = ec;
                             done = true;
                           });
  return runUntil(done, deadline) && !result;
}

bool WsTestClient::endedByPeer(Millis deadline) {
  bool done = false;
  ErrorCode result;
  char sink[512];
  std::function<void()> readOn = [&] {
    beast::get_lowest_layer(_ws).socket().async_read_some(boost::asio::buffer(sink), [&](ErrorCode ec, std::size_t) {
      if (!ec) return readOn();
      result = ec;
      done = true;
    });
  };
  readOn();
  return runUntil(done, deadline) && result != boost::asio::error::operation_aborted;
}

void WsTestClient::drop() {
  ErrorCode ignored;
  auto& socket = beast::get_lowest_layer(_ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace kvo::test
