// One bounded connection attempt to a serial bridge. A single timer covers resolution, connection,
// TLS and handshake: when it fires, or when the attempt is abandoned, the socket is closed and the
// step in progress completes with an error that finish() translates.
#include "common/kvo_bridge/connect.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>

#include "common/kvo_aux.hpp"
#include "common/kvo_bridge/access.hpp"
#include "common/kvo_bridge/known_bridges.hpp"
#include "common/kvo_bridge/protocol.hpp"
#include "common/kvo_bridge/tls.hpp"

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

std::chrono::steady_clock::duration seconds(double value) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(value > 0 ? value : 0.0));
}

}  // namespace

BridgeConnect::BridgeConnect(boost::asio::io_context& ioc, WsStream& ws)
    : _ioc(ioc), _ws(ws), _resolver(ioc), _timer(ioc), _retry(ioc) {}

void BridgeConnect::start(const std::string& host, double timeoutSeconds, double closeTimeoutSeconds, Done done) {
  _done = std::move(done);
  _closeTimeout = closeTimeoutSeconds;
  _pending = true;
  _timedOut = _cancelled = false;
  _response = {};
  _declined = false;
  _failure.clear();
  _tls = _tlsForSecret = _caVerified = false;
  _bridgeFiles.clear();
  const auto address = parseWsAddress(host);
  if (!address) {
    boost::asio::post(_ioc, [this] { finish(boost::asio::error::invalid_argument, "address"); });
    return;
  }
  _authority = address->authority;
  _target = address->target;
  _hostName = address->host;
  _scheme = address->scheme;
  // The known-bridges file, read once for the attempt: its pin for this host when it is trusted,
  // else how it stands for this host (chooseRoute decides what that means once connected).
  const KnownBridges known = readKnownBridges();
  for (const auto& skipped : known.skipped) kvoSecurityWarning("{}", skipped);
  _knownPath = known.path;
  _knownProblem = known.problem;
  const KnownBridge* entry = known.find(_authority);
  _pinned = known.trust == KnownBridges::Trust::TRUSTED && entry ? entry->fingerprint : std::nullopt;
  switch (known.trust) {
    case KnownBridges::Trust::UNTRUSTED:
      _fileState = entry ? KnownFileState::NAMES_HOST : KnownFileState::IGNORED;
      break;
    case KnownBridges::Trust::UNREADABLE:
      _fileState = KnownFileState::UNREADABLE;
      break;
    default:
      _fileState = KnownFileState::USABLE;
      break;
  }
  // The secret travels as the request's path; one the port name gave is visible to other users.
  if (_target != "/") {
    warnSecretInPortName();
  } else if (auto secret = userAccessSecret(known, _authority)) {
    _target = "/" + *secret;
  }
  _ws.read_message_max(BRIDGE_MESSAGE_MAX);
  _timer.expires_after(seconds(timeoutSeconds));
  _timer.async_wait([this](ErrorCode ec) {
    if (ec || !_pending) return;
    _timedOut = true;
    _resolver.cancel();
    _retry.cancel();
    dropConnection(_ws);
  });
  _resolver.async_resolve(address->host, address->service, [this](ErrorCode ec, tcp::resolver::results_type results) {
    if (failed(ec, "resolve")) return;
    beast::get_lowest_layer(_ws).async_connect(results, [this](ErrorCode ec, const tcp::endpoint&) {
      if (failed(ec, "connect")) return;
      connected();
    });
  });
}

void BridgeConnect::connected() {
  auto& socket = beast::get_lowest_layer(_ws).socket();
  // Requests and answers are small and each waits for the other: no Nagle delay.
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  ErrorCode ec;
  const auto local = socket.local_endpoint(ec);
  const auto peer = ec ? tcp::endpoint() : socket.remote_endpoint(ec);
  if (failed(ec, "connect")) return;
  _localEnd = tcpEndpointOf(local);
  _peerEnd = tcpEndpointOf(peer);
  _peer = peer.address().to_string();
  // Loopback is the address connected to: a name that merely looks like one ("127.x.example")
  // reaches whatever it resolves to, and is judged by that.
  const bool loopback = isLoopbackAddress(_peerEnd.address);
  const bool secret = _target != "/";
  _route = chooseRoute({_scheme, _pinned.has_value(), secret, loopback, _fileState});
  if (_route.fileIgnoredWarning) kvoSecurityWarning("{} is ignored: {}", _knownPath, _knownProblem);
  if (_route.transport == Route::REFUSED) {
    switch (_route.refusal) {
      case Route::FILE_NAMES_HOST:
        _failure = fmt::format(
            "{} names {} but cannot be trusted ({}): neither its secret nor its pin is used, and the bridge is not "
            "reached without them; nothing was sent (make the file yours and chmod 600 it)",
            _knownPath, _authority, _knownProblem);
        break;
      case Route::FILE_UNREADABLE:
        _failure = fmt::format(
            "{} cannot be read ({}), so whether it pins {} is not known: the bridge is not reached without its pin; "
            "nothing was sent",
            _knownPath, _knownProblem, _authority);
        break;
      default:
        _failure = fmt::format(
            "{} is pinned in {}: ws:// would reach it in plain text, which is refused; nothing was sent (name it "
            "DEVICE@{} or DEVICE@wss://{})",
            _authority, _knownPath, _authority, _authority);
        break;
    }
    finish(boost::asio::error::access_denied, "secret");
    return;
  }
  if (_route.clearTextWarning) {
    kvoSecurityWarning(
        "the access secret goes to {} ({}) in clear text, as ws:// asks: whoever can see the network between reads "
        "it; name the bridge DEVICE@wss://{} to send it under TLS",
        _authority, _peer, _authority);
  }
  _tls = _route.transport == Route::TLS;
  _tlsForSecret = _route.tlsForSecret;
  // A bridge on this host, and no secret from the user: its own token file's, for that bridge only.
  if (!secret && loopback) {
    _bridgeFiles = readBridgeTokenFiles();
    if (!_bridgeFiles.empty()) return awaitListener(0);
  }
  proceed();
}

// Why the owner of the listening process, and not TLS on loopback: a bridge on loopback speaks
// plain text (it makes no certificate unless told --tls), and TLS with a first-use pin would hand
// the secret to whoever answered first anyway. The connection's server end, looked up in the
// system's table once the server accepted it, names the user of the very process that holds this
// connection: no other process can take it over between the look and the send, so the check is
// free of races, and a listener any other user started on a free port gets nothing. Only the token
// file's owner (the bridge's user) passes; a system that cannot tell never sends such a secret.
void BridgeConnect::awaitListener(int round) {
  const auto owner = platform::tcpPeerOwner(_localEnd, _peerEnd);
  const BridgeTokenFile& first = _bridgeFiles.front();
  switch (owner.outcome) {
    case platform::PeerOwner::NOT_ACCEPTED: {
      // The server has the connection in its queue; the bridge accepts at once. Looks are spaced
      // from 1 ms to 32 ms until the attempt's time limit.
      _retry.expires_after(std::chrono::milliseconds(1 << std::min(round, 5)));
      _retry.async_wait([this, round](ErrorCode ec) {
        if (_timedOut) {
          _failure = fmt::format(
              "the access secret in {} was not sent: the process listening at {} did not take the connection in time",
              _bridgeFiles.front().path, _authority);
        }
        if (failed(ec, "secret")) return;
        awaitListener(round + 1);
      });
      return;
    }
    case platform::PeerOwner::UNSUPPORTED:
      kvoLogInfo("the access secret in {} is not used: {}", first.path, owner.why);
      _bridgeFiles.clear();
      proceed();
      return;
    case platform::PeerOwner::NOT_FOUND:
      _failure = fmt::format(
          "the access secret in {} was not sent: which user's process holds the connection to {} ({}) is not "
          "known: {}",
          first.path, _authority, _peer, owner.why);
      finish(boost::asio::error::access_denied, "secret");
      return;
    case platform::PeerOwner::KNOWN:
      break;
  }
  const BridgeTokenFile* file = bridgeTokenFileOf(_bridgeFiles, owner.uid);
  if (file == nullptr) {
    _failure = fmt::format(
        "the access secret in {} was not sent: the connection to {} is held by a process of uid {}, and the file "
        "belongs to uid {}",
        first.path, _authority, owner.uid, first.owner);
    finish(boost::asio::error::access_denied, "secret");
    return;
  }
  _target = "/" + file->secret;
  _bridgeFiles.clear();
  proceed();
}

void BridgeConnect::proceed() {
  if (!_tls) return upgrade();
  if (!prepareTls()) {
    finish(boost::asio::error::operation_not_supported, "TLS");
    return;
  }
  secure();
}

bool BridgeConnect::prepareTls() {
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
    context->set_verify_mode(ssl::verify_peer);
    _caVerified = true;
  } else {
    // Verified after the handshake, by its fingerprint.
    context->set_verify_mode(ssl::verify_none);
  }
  _ws.next_layer().enableTls(context);
  auto& stream = _ws.next_layer().tlsStream();
  if (_caVerified) stream.set_verify_callback(ssl::host_name_verification(_hostName));
  ErrorCode notAddress;
  boost::asio::ip::make_address(_hostName, notAddress);
  // The name the bridge is asked by (SNI): host names only, as RFC 6066 wants.
  if (notAddress) SSL_set_tlsext_host_name(stream.native_handle(), _hostName.c_str());
  return true;
#else
  _failure = std::string(NO_TLS_TEXT);
  if (_tlsForSecret) {
    _failure += "; DEVICE@ws://" + _authority + " sends the access secret in clear, if that is really wanted";
  }
  return false;
#endif
}

void BridgeConnect::secure() {
#if KVO_HAVE_TLS
  _ws.next_layer().tlsStream().async_handshake(boost::asio::ssl::stream_base::client, [this](ErrorCode ec) {
    if (failed(ec, "TLS handshake")) return;
    if (!certificateAccepted()) {
      finish(boost::asio::error::access_denied, "certificate");
      return;
    }
    upgrade();
  });
#endif
}

bool BridgeConnect::certificateAccepted() {
#if KVO_HAVE_TLS
  X509* certificate = SSL_get1_peer_certificate(_ws.next_layer().tlsStream().native_handle());
  const std::string offered = certificateFingerprint(certificate);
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
    // Not pinned, every connection to it is a first use again: the user must hear it.
    kvoSecurityWarning("the certificate of {} ({}) is not recorded: {}; every connection to it is taken as a first use",
                       _authority, offered, why);
  }
  return true;
#else
  return false;
#endif
}

void BridgeConnect::upgrade() {
  _ws.async_handshake(_response, _authority, _target, [this](ErrorCode ec) {
    _declined = ec == websocket::error::upgrade_declined;
    if (failed(ec, "handshake")) return;
    finish({}, "handshake");
  });
}

std::string BridgeConnect::failureText(ErrorCode ec, const char* step) const {
  if (!_failure.empty()) return _failure;
  std::string text = std::string(step) + ": " + ec.message() + refusal();
  // A bridge that speaks plain text closes at the TLS client's first bytes.
  if (std::string_view(step) == "TLS handshake" && ec != beast::error::timeout) {
    text += " (does the bridge at " + _authority + " speak TLS?";
    // A bare name chose TLS because the secret leaves this host: say how to send it anyway.
    if (_tlsForSecret) {
      text += " TLS was chosen because the access secret would leave this host; DEVICE@ws://" + _authority +
              " sends it in clear, if that is really wanted";
    }
    text += ")";
  }
  return text;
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
  _retry.cancel();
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
  _retry.cancel();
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

platform::TcpEndpoint tcpEndpointOf(const tcp::endpoint& endpoint) {
  platform::TcpEndpoint out;
  const auto address = endpoint.address();
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    out.address[10] = out.address[11] = 0xFF;
    std::copy(v4.begin(), v4.end(), out.address.begin() + 12);
  } else {
    const auto v6 = address.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), out.address.begin());
  }
  out.port = endpoint.port();
  return out;
}

void dropConnection(WsStream& ws) {
  ErrorCode ignored;
  auto& socket = beast::get_lowest_layer(ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace kvo::bridge
