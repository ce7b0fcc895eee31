// Internal to kvo_serialport: one WebSocket connection attempt to a serial bridge, bounded in time
// and abandonable, shared by a remote port's worker and the info exchange of the port listing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/kvo_serialport/ws_stream.hpp"

namespace kvo::bridge {

using WsStream = boost::beast::websocket::stream<AsyncStream>;
using ErrorCode = boost::system::error_code;
struct WsAddress;

// Connects a WebSocket stream to host, the host text of a port name: name resolution, TCP
// connection, for TLS its handshake and the check of the bridge's certificate, then the opening
// handshake, all within one time limit. TLS is spoken for "wss://", and for a bare HOST:PORT whose
// certificate is pinned in the known-bridges file; never given up for plain text once asked for.
// The certificate is checked before anything else is sent: against its pinned fingerprint, else
// against --tls-ca, else (unless --strict-tls) recorded as the pin. The completion runs on the
// stream's io_context with the failure of the step that failed (a time-out reads as
// beast::error::timeout) and that step's name. The stream is made to refuse messages over
// BRIDGE_MESSAGE_MAX and to bound its closing handshake.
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
  // What a failed attempt tells its user: the step and the reason, the bridge's refusal, or the
  // sentence about its certificate.
  std::string failureText(ErrorCode ec, const char* step) const;
  // The sentence about TLS or the certificate that ended the attempt; empty when none did.
  const std::string& tlsFailure() const { return _failure; }
  // The attempt speaks TLS.
  bool tls() const { return _tls; }

 private:
  void finish(ErrorCode ec, const char* step);
  bool failed(ErrorCode ec, const char* step);
  // Chooses plain text or TLS for the address and prepares TLS; false with _failure set.
  bool chooseTransport(const WsAddress& address);
  void secure();
  // The certificate the bridge showed is the one it should show; false with _failure set.
  bool certificateAccepted();
  void upgrade();

  boost::asio::io_context& _ioc;
  WsStream& _ws;
  boost::asio::ip::tcp::resolver _resolver;
  boost::asio::steady_timer _timer;
  std::string _authority, _target, _hostName;
  bool _tls = false;
  bool _caVerified = false;                  // the chain and the name were checked against --tls-ca
  std::optional<std::string> _pinned;        // the fingerprint recorded for _authority
  std::string _failure;                      // a sentence about TLS that says it all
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
