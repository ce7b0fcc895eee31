// One bounded connection attempt to a serial bridge. A single timer covers resolution, connection,
// TLS and handshake: when it fires, or when the attempt is abandoned, the socket is closed and the
// step in progress completes with an error that finish() translates.
#include "common/kvo_serialport/bridge_connect.hpp"

#include <chrono>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>

#include "common/kvo_aux.hpp"
#include "common/kvo_serialport/bridge_access.hpp"
#include "common/kvo_serialport/bridge_protocol.hpp"
#include "common/kvo_serialport/bridge_tls.hpp"
#include "common/kvo_serialport/known_bridges.hpp"

#if KVO_HAVE_TLS
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#endif

namespace kvo::bridge {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;

// Zero, negative and NaN values all become a zero duration, because value > 0 is false for each of
// them; a limit made from one expires at once.
std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value > 0 ? value : 0.0));
}

}  // namespace

// The stream, the io_context and this object must outlive the handlers queued on the loop: the
// references are not owned, and the handlers capture this.
BridgeConnect::BridgeConnect(boost::asio::io_context& ioc, WsStream& ws)
    : _ioc(ioc), _ws(ws), _resolver(ioc), _timer(ioc) {}

// Call it only when no attempt is pending, since the flags and _done are overwritten without a
// check. Everything reported about the previous attempt is reset here, so read failureText() or
// refusal() before starting again.
void BridgeConnect::start(const std::string& host, double timeoutSeconds, double closeTimeoutSeconds, Done done) {
  _done = std::move(done);
  _closeTimeout = closeTimeoutSeconds;
  _pending = true;
  _timedOut = _cancelled = false;
  _response = {};
  _declined = false;
  _failure.clear();
  const auto address = parseWsAddress(host);
  if (!address) {
    // Posted rather than called, so that done does not run inside start(). A cancel() arriving
    // before the posted handler runs still turns the result into operation_aborted.
    boost::asio::post(_ioc, [this] { finish(boost::asio::error::invalid_argument, "address"); });
    return;
  }
  _authority = address->authority;
  _target = address->target;
  _hostName = address->host;
  if (!chooseTransport(*address)) {
    boost::asio::post(_ioc, [this] { finish(boost::asio::error::operation_not_supported, "TLS"); });
    return;
  }
  // The secret travels as the request's path; one the port name gave is visible to other users.
  if (_target != "/") {
    // A target other than "/" is taken as the secret already given, so no other source is
    // searched.
    warnSecretInPortName();
  } else if (auto secret = findAccessSecret(address->host, address->authority)) {
    _target = "/" + *secret;
  }
  _ws.read_message_max(BRIDGE_MESSAGE_MAX);
  _timer.expires_after(seconds(timeoutSeconds));
  _timer.async_wait([this](ErrorCode ec) {
    // A cancelled wait arrives with ec set. The _pending test covers an expiry that was already
    // queued when finish() ran; without it, a connection just established would be dropped.
    if (ec || !_pending) return;
    _timedOut = true;
    // During resolution there is no socket operation for dropConnection() to end, so the resolver
    // is cancelled as well. The step's own handler then reaches finish() through failed().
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
      if (_tls) return secure();
      upgrade();
    });
  });
}

bool BridgeConnect::chooseTransport(const WsAddress& address) {
  std::string warning;
  const auto known = findKnownBridge(address.authority, warning);
  if (!warning.empty()) kvoLogWarning("{}", warning);
  // The pin is looked up before the transport is chosen because it takes part in the choice: a
  // bare HOST:PORT uses TLS only when a fingerprint is recorded for it, while an explicit non-TLS
  // scheme stays plain even then.
  _pinned = known ? known->fingerprint : std::nullopt;
  _tls = address.scheme == WsScheme::Tls || (address.scheme == WsScheme::Unspecified && _pinned);
  _caVerified = false;
  if (!_tls) return true;
#if KVO_HAVE_TLS
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (!useBridgeSuites(context->native_handle())) return false;  // fails closed: never the library's default list
  const auto settings = bridgeTlsSettings();
  if (!settings.tlsCaFile.empty()) {
    ErrorCode ec;
    context->load_verify_file(settings.tlsCaFile, ec);
    if (ec) {
      _failure = "cannot use the CA file " + settings.tlsCaFile + ": " + ec.message();
      return false;
    }
    // With verify_peer a bad chain or name fails the TLS handshake itself, so _caVerified, set
    // before the handshake, means something only once that has succeeded.
    context->set_verify_mode(ssl::verify_peer);
    _caVerified = true;
  } else {
    // Verified after the handshake, by its fingerprint.
    context->set_verify_mode(ssl::verify_none);
  }
  // The options, cipher suites and verify mode are settled before this call, since an SSL object
  // takes them over from its context when it is created.
  _ws.next_layer().enableTls(context);
  auto& stream = _ws.next_layer().tlsStream();
  if (_caVerified) stream.set_verify_callback(ssl::host_name_verification(_hostName));
  // The parse is used only for its error: "localhost" does not parse as an address and is sent as
  // SNI, a numeric address parses and is not.
  ErrorCode notAddress;
  boost::asio::ip::make_address(_hostName, notAddress);
  // The name the bridge is asked by (SNI): host names only, as RFC 6066 wants.
  if (notAddress) SSL_set_tlsext_host_name(stream.native_handle(), _hostName.c_str());
  return true;
#else
  _failure = std::string(NO_TLS_TEXT);
  return false;
#endif
}

void BridgeConnect::secure() {
#if KVO_HAVE_TLS
  _ws.next_layer().tlsStream().async_handshake(boost::asio::ssl::stream_base::client, [this](ErrorCode ec) {
    if (failed(ec, "TLS handshake")) return;
    // This check has to come before upgrade(), whose request path may carry the access secret.
    if (!certificateAccepted()) {
      finish(boost::asio::error::access_denied, "certificate");
      return;
    }
    upgrade();
  });
#endif
}

// The pin is tested first, so a certificate the CA vouches for is still refused when it differs
// from the pin. With both a CA file and a pin, both must hold, as a failed CA check has already
// ended the handshake.
bool BridgeConnect::certificateAccepted() {
#if KVO_HAVE_TLS
  X509* certificate = SSL_get1_peer_certificate(_ws.next_layer().tlsStream().native_handle());
  const std::string offered = certificateFingerprint(certificate);
  // SSL_get1_peer_certificate hands over a reference of its own, released here once the
  // fingerprint has been taken as text.
  X509_free(certificate);
  if (offered.empty()) {
    _failure = "the bridge at " + _authority + " showed no certificate";
    return false;
  }
  if (_pinned) {
    if (*_pinned == offered) return true;
    _failure = fmt::format(
        "the certificate of the bridge at {} has changed: pinned {}, offered {}; if the bridge's certificate was "
        "replaced on purpose, remove its line from {}",
        _authority, *_pinned, offered, knownBridgesPath());
    return false;
  }
  if (_caVerified) return true;
  if (bridgeTlsSettings().strictTls) {
    _failure = fmt::format(
        "the certificate of the bridge at {} ({}) is not pinned, and --strict-tls accepts no first use: add it to {} "
        "or give --tls-ca",
        _authority, offered, knownBridgesPath());
    return false;
  }
  std::string why;
  if (recordFingerprint(_authority, offered, why)) {
    kvoLogInfo("recorded the certificate of {} ({}) in {}", _authority, offered, knownBridgesPath());
  } else {
    // Failing to record does not end the attempt, but the next one finds no pin and is a first use
    // again.
    kvoLogWarning("the certificate of {} ({}) is not recorded: {}", _authority, offered, why);
  }
  return true;
#else
  return false;
#endif
}

void BridgeConnect::upgrade() {
  _ws.async_handshake(_response, _authority, _target, [this](ErrorCode ec) {
    // Set before failed(), which runs the completion: that callback may ask for refusal(), which
    // is empty unless _declined is set.
    _declined = ec == websocket::error::upgrade_declined;
    if (failed(ec, "handshake")) return;
    finish({}, "handshake");
  });
}

// A sentence in _failure replaces the step and error text entirely. Otherwise the parts are
// joined, as in "connect: Connection refused".
std::string BridgeConnect::failureText(ErrorCode ec, const char* step) const {
  if (!_failure.empty()) return _failure;
  std::string text = std::string(step) + ": " + ec.message() + refusal();
  // A bridge that speaks plain text closes at the TLS client's first bytes.
  if (std::string_view(step) == "TLS handshake" && ec != beast::error::timeout) {
    text += " (does the bridge at " + _authority + " speak TLS?)";
  }
  return text;
}

// The leading space lets the result be appended as it stands: status 403 with the body "bad
// token\n" gives " (403 Forbidden: bad token)". Reason and body come from the peer, hence the
// escaping.
std::string BridgeConnect::refusal() const {
  if (!_declined) return {};
  const unsigned status = _response.result_int();
  std::string text = _response.body();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return fmt::format(" ({} {}: {})", status, escapedForLog(std::string_view(_response.reason().data(), _response.reason().size())),
                     escapedForLog(text));
}

// Does not call done itself; the completion comes later from the handler of the step in progress.
// A second call before then changes nothing.
void BridgeConnect::cancel() {
  if (!_pending) return;
  _cancelled = true;
  _resolver.cancel();
  dropConnection(_ws);
}

// After true the handler must return at once, as the completion has already run. If the timer
// fires while a successful connect is queued, ec is empty but _timedOut is set, and finish()
// reports the time-out.
bool BridgeConnect::failed(ErrorCode ec, const char* step) {
  // A step that completed after the attempt was abandoned counts as abandoned.
  if (!ec && !_cancelled && !_timedOut) return false;
  finish(ec ? ec : boost::asio::error::operation_aborted, step);
  return true;
}

void BridgeConnect::finish(ErrorCode ec, const char* step) {
  if (!_pending) return;
  // Cleared first, so that done runs at most once for each start() and later handlers find nothing
  // to do.
  _pending = false;
  _timer.cancel();
  // Abandonment outranks a time-out when both happened, and either replaces the error of the
  // interrupted step.
  if (_cancelled) ec = boost::asio::error::operation_aborted;
  else if (_timedOut) ec = beast::error::timeout;
  if (!ec) {
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = seconds(_closeTimeout);
    // Without an idle limit a quiet connection stays open; handshake_timeout also bounds the
    // closing handshake in Beast.
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    _ws.set_option(limits);
    _ws.text(true);
  } else {
    dropConnection(_ws);
  }
  // Moved to a local first, so the callback may call start() again, which assigns _done, without
  // destroying the function being run.
  auto done = std::move(_done);
  _done = nullptr;
  if (done) done(ec, step);
}

// Closing the socket makes its outstanding operations complete with an error, which is how a
// time-out or cancel() ends a step. Errors are ignored because the socket may be unconnected or
// already closed.
void dropConnection(WsStream& ws) {
  ErrorCode ignored;
  auto& socket = beast::get_lowest_layer(ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace kvo::bridge
