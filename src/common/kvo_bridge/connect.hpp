// The bridge client's connection: one WebSocket connection attempt to a serial bridge, bounded in
// time and abandonable, shared by the client's worker and the info exchange of the port listing.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/kvo_bridge/access.hpp"
#include "common/kvo_bridge/ws_stream.hpp"
#include "common/kvo_platform.hpp"

namespace kvo::bridge {

using WsStream = boost::beast::websocket::stream<AsyncStream>;
using ErrorCode = boost::system::error_code;

// Connects a WebSocket stream to host, the host text of a port name: name resolution, TCP
// connection, the choice of secret and transport, for TLS its handshake and the check of the
// bridge's certificate, then the opening handshake, all within one time limit. Nothing is sent
// before the TCP connection is up and its peer's address known: the secret and the transport are
// chosen then, by chooseRoute (access.hpp), so that "loopback" is the address connected to,
// never a name. A bridge's own token file is read only for a loopback peer, and its secret sent
// only on a connection held by a process of the file's owner. TLS, once chosen, is never given up
// for plain text. The certificate is checked before anything else is sent: against its pinned
// fingerprint, else against --tls-ca, else (unless --strict-tls) recorded as the pin. The
// completion runs on the stream's io_context with the failure of the step that failed (a time-out
// reads as beast::error::timeout) and that step's name. The stream is made to refuse messages over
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
  // The sentence that ended the attempt when one says it all (TLS, the certificate, where the
  // secret may go); empty otherwise.
  const std::string& failureSentence() const { return _failure; }
  // The attempt speaks TLS.
  bool tls() const { return _tls; }

 private:
  void finish(ErrorCode ec, const char* step);
  bool failed(ErrorCode ec, const char* step);
  // The TCP connection is up: the route, then the secret.
  void connected();
  // The bridge's own token file: waits for the connection's server end to be accepted, then sends
  // that file's secret only to a process of its owner.
  void awaitListener(int round);
  // TLS and its handshake, or the opening handshake at once.
  void proceed();
  // Prepares TLS on the stream; false with _failure set.
  bool prepareTls();
  void secure();
  // The certificate the bridge showed is the one it should show; false with _failure set.
  bool certificateAccepted();
  void upgrade();

  boost::asio::io_context& _ioc;
  WsStream& _ws;
  boost::asio::ip::tcp::resolver _resolver;
  boost::asio::steady_timer _timer;
  boost::asio::steady_timer _retry;          // the next look at the connection's server end
  std::string _authority, _target, _hostName;
  WsScheme _scheme = WsScheme::Unspecified;  // of the port name
  KnownFileState _fileState = KnownFileState::USABLE;
  std::string _knownPath, _knownProblem;     // the known-bridges file and why it is not trusted
  Route _route;
  std::vector<BridgeTokenFile> _bridgeFiles;  // a loopback peer's candidates when no other secret
  platform::TcpEndpoint _localEnd, _peerEnd;
  std::string _peer;                         // the address connected to, for records
  bool _tls = false;
  bool _tlsForSecret = false;                // TLS only because a secret leaves this host
  bool _caVerified = false;                  // the chain and the name were checked against --tls-ca
  std::optional<std::string> _pinned;        // the fingerprint recorded for _authority
  std::string _failure;                      // a sentence that says it all
  boost::beast::websocket::response_type _response;
  bool _declined = false;  // the handshake was answered with another status than 101
  double _closeTimeout = 3.0;
  Done _done;
  bool _pending = false;
  bool _timedOut = false;
  bool _cancelled = false;
};

// An endpoint as the platform takes it: an IPv4 address in its IPv4-mapped form.
platform::TcpEndpoint tcpEndpointOf(const boost::asio::ip::tcp::endpoint& endpoint);

// Closes the stream's socket at once, without a closing handshake; harmless when closed.
void dropConnection(WsStream& ws);

}  // namespace kvo::bridge
