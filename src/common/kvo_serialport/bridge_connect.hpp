// Internal to kvo_serialport: one WebSocket connection attempt to a serial bridge, bounded in time
// and abandonable, shared by a remote port's worker and the info exchange of the port listing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kvo::bridge {

using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream>;
using ErrorCode = boost::system::error_code;

// Connects a WebSocket stream to "ws://" + host: name resolution, TCP connection and the opening
// handshake, all within one time limit. The completion runs on the stream's io_context with the
// failure of the step that failed (a time-out reads as beast::error::timeout) and that step's name.
// The stream is made to refuse messages over BRIDGE_MESSAGE_MAX and to bound its closing handshake.
class BridgeConnect {
 public:
  using Done = std::function<void(ErrorCode, const char* step)>;

  BridgeConnect(boost::asio::io_context& ioc, WsStream& ws);
  // timeoutSeconds bounds the whole attempt; closeTimeoutSeconds a later closing handshake.
  void start(const std::string& host, double timeoutSeconds, double closeTimeoutSeconds, Done done);
  // Abandons a pending attempt: its completion comes with operation_aborted. Nothing when idle.
  void cancel();
  bool pending() const { return _pending; }
  // After a handshake the bridge declined: " (STATUS REASON: its text)", else empty.
  std::string refusal() const;

 private:
  void finish(ErrorCode ec, const char* step);
  bool failed(ErrorCode ec, const char* step);

  boost::asio::io_context& _ioc;
  WsStream& _ws;
  boost::asio::ip::tcp::resolver _resolver;
  boost::asio::steady_timer _timer;
  std::string _authority, _target;
  boost::beast::websocket::response_type _response;
  bool _declined = false;  // the handshake was answered with another status than 101
  double _closeTimeout = 3.0;
  Done _done;
  bool _pending = false;
  bool _timedOut = false;
  bool _cancelled = false;
};

// Closes the stream's socket at once, without a closing handshake; harmless when closed.
void dropConnection(WsStream& ws);

}  // namespace kvo::bridge
