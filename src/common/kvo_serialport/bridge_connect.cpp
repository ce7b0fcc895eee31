// One bounded connection attempt to a serial bridge. A single timer covers resolution, connection
// and handshake: when it fires, or when the attempt is abandoned, the socket is closed and the step
// in progress completes with an error that finish() translates.
#include "common/kvo_serialport/bridge_connect.hpp"

#include <chrono>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>

#include "common/kvo_serialport/bridge_access.hpp"
#include "common/kvo_serialport/bridge_protocol.hpp"

namespace kvo::bridge {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value > 0 ? value : 0.0));
}

}  // namespace

BridgeConnect::BridgeConnect(boost::asio::io_context& ioc, WsStream& ws)
    : _ioc(ioc), _ws(ws), _resolver(ioc), _timer(ioc) {}

void BridgeConnect::start(const std::string& host, double timeoutSeconds, double closeTimeoutSeconds, Done done) {
  _done = std::move(done);
  _closeTimeout = closeTimeoutSeconds;
  _pending = true;
  _timedOut = _cancelled = false;
  _response = {};
  _declined = false;
  const auto address = parseWsAddress(host);
  if (!address) {
    boost::asio::post(_ioc, [this] { finish(boost::asio::error::invalid_argument, "address"); });
    return;
  }
  _authority = address->authority;
  _target = address->target;
  // The secret travels as the request's path; one the port name gave is visible to other users.
  if (_target != "/") {
    warnSecretInPortName();
  } else if (auto secret = findAccessSecret(address->host)) {
    _target = "/" + *secret;
  }
  _ws.read_message_max(BRIDGE_MESSAGE_MAX);
  _timer.expires_after(seconds(timeoutSeconds));
  _timer.async_wait([this](ErrorCode ec) {
    if (ec || !_pending) return;
    _timedOut = true;
    _resolver.cancel();
    dropConnection(_ws);
  });
  _resolver.async_resolve(address->host, address->service, [this](ErrorCode ec, tcp::resolver::results_type results) {
    if (failed(ec, "resolve")) return;
    beast::get_lowest_layer(_ws).async_connect(results, [this](ErrorCode ec, const tcp::endpoint&) {
      if (failed(ec, "connect")) return;
      // Requests and answers are small and each waits for the other: no Nagle delay.
      ErrorCode ignored;
      beast::get_lowest_layer(_ws).socket().set_option(tcp::no_delay(true), ignored);
      _ws.async_handshake(_response, _authority, _target, [this](ErrorCode ec) {
        _declined = ec == websocket::error::upgrade_declined;
        if (failed(ec, "handshake")) return;
        finish({}, "handshake");
      });
    });
  });
}

std::string BridgeConnect::refusal() const {
  if (!_declined) return {};
  const unsigned status = _response.result_int();
  std::string text = _response.body();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return fmt::format(" ({} {}: {})", status, escapedForLog(std::string_view(_response.reason().data(), _response.reason().size())),
                     escapedForLog(text));
}

void BridgeConnect::cancel() {
  if (!_pending) return;
  _cancelled = true;
  _resolver.cancel();
  dropConnection(_ws);
}

bool BridgeConnect::failed(ErrorCode ec, const char* step) {
  // A step that completed after the attempt was abandoned counts as abandoned.
  if (!ec && !_cancelled && !_timedOut) return false;
  finish(ec ? ec : boost::asio::error::operation_aborted, step);
  return true;
}

void BridgeConnect::finish(ErrorCode ec, const char* step) {
  if (!_pending) return;
  _pending = false;
  _timer.cancel();
  if (_cancelled) ec = boost::asio::error::operation_aborted;
  else if (_timedOut) ec = beast::error::timeout;
  if (!ec) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = seconds(_closeTimeout);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    _ws.set_option(limits);
    _ws.text(true);
  } else {
    dropConnection(_ws);
  }
  auto done = std::move(_done);
  _done = nullptr;
  if (done) done(ec, step);
}

void dropConnection(WsStream& ws) {
  ErrorCode ignored;
  auto& socket = beast::get_lowest_layer(ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace kvo::bridge
