/*
 * Drives asynchronous socket operations from the test's own thread, with no thread behind them.
 * Most calls start one operation whose handler sets a flag, then let runUntil turn the private
 * io_context until the flag is set or the deadline passes. Handlers often refer to locals of the
 * call, so on a timeout the socket is closed and the loop is run until the handler has finished.
 * trySend and startClose instead leave work pending, which goes on when a later call runs the
 * loop. tlsHandshake stands apart, with its own context and stream.
 */
#include "support/ws_test_client.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>

#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kvo::test {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Clock = std::chrono::steady_clock;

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

// Returns true only when the operation finished in time, whatever its result; callers check the
// error code themselves. With dropAtDeadline false the operation remains pending, so all that its
// handler and buffer refer to must outlive the call.
bool WsTestClient::runUntil(const bool& done, Millis deadline, bool dropAtDeadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // A context that ran out of work stays stopped, and without restart() it would run no further
  // handlers.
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
  // An empty XDG_STATE_HOME counts as unset and falls back to .local/state under HOME.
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
    // The decorator is kept by the stream and edits the request just before it is sent, so it owns
    // a copy of the origin.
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
  // A status other than 101 is reported as upgrade_declined with the response filled in, so a 403
  // is returned as 403 with its body. Other errors give 0.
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
  // The text is copied to a member because the write may outlive this call and the caller's
  // string.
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
    // Set on a timeout as well, since runUntil has then dropped the connection; later calls return
    // without reading.
    _closed = true;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(_incoming.data());
  // The next read appends to the buffer, so a message left in it would be returned again in front
  // of the next.
  _incoming.consume(_incoming.size());
  return text;
}

std::optional<std::string> WsTestClient::receiveResponse(Millis deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    // One deadline covers all the messages skipped: of 5000 ms, a notification after 1200 ms
    // leaves 3800 ms for the next read.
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
  // poll() runs only what is ready and does not wait. The close handler captures nothing, so it
  // can run in a later call.
  _ioc.poll();
}

bool WsTestClient::sendRaw(const std::string& bytes, Millis deadline) {
  bool done = false;
  ErrorCode result;
  // Writes below the WebSocket layer, which adds no frame header or mask and knows nothing of
  // these bytes.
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
  // Starts a new read after each piece of data, so only an error sets done; a peer that keeps
  // sending runs into the deadline.
  std::function<void()> readOn = [&] {
    beast::get_lowest_layer(_ws).socket().async_read_some(boost::asio::buffer(sink), [&](ErrorCode ec, std::size_t) {
      if (!ec) return readOn();
      result = ec;
      done = true;
    });
  };
  readOn();
  // operation_aborted means that this side cancelled the read, which is not an end made by the
  // peer.
  return runUntil(done, deadline) && result != boost::asio::error::operation_aborted;
}

// Keeps one read and one write chain going side by side: the read notices the end, the writes keep
// the peer supplied. Both chains use locals by reference, so the loop must be drained before
// returning.
std::optional<WsTestClient::Millis> WsTestClient::keepSendingUntilEnded(const std::string& first,
                                                                        const std::vector<std::string>& then,
                                                                        Millis period, Millis deadline) {
  auto& socket = beast::get_lowest_layer(_ws).socket();
  bool ended = false, stopping = false;
  Clock::time_point endedAt;
  char sink[512];
  std::function<void()> readOn = [&] {
    socket.async_read_some(boost::asio::buffer(sink), [&](ErrorCode ec, std::size_t) {
      if (!ec) return readOn();
      if (!stopping) endedAt = Clock::now();
      // Once stopping is set, the read fails because of the local drop(), which must not pass for
      // the peer's end.
      ended = !stopping;
    });
  };
  boost::asio::steady_timer pause(_ioc);
  std::size_t next = 0;  // 0: first, n: then[n - 1]
  std::function<void()> writeNext = [&] {
    // With two entries in then, the order is first, then[0], then[1], then[0]; with none, first is
    // repeated.
    const std::string& piece = next == 0 || then.empty() ? first : then[(next - 1) % then.size()];
    ++next;
    boost::asio::async_write(socket, boost::asio::buffer(piece), [&](ErrorCode ec, std::size_t) {
      // A write the bridge no longer takes: the read tells when and how it ended.
      if (ec || stopping) return;
      // The period runs from the end of one write to the start of the next.
      pause.expires_after(period);
      pause.async_wait([&](ErrorCode waited) {
        if (!waited && !stopping) writeNext();
      });
    });
  };
  const auto start = Clock::now();
  const auto until = start + deadline;
  _ioc.restart();
  readOn();
  writeNext();
  while (!ended && Clock::now() < until) _ioc.run_one_until(until);
  // The operations still pending end with the socket.
  stopping = true;
  pause.cancel();
  drop();
  _ioc.restart();
  // Stopping, the cancelled timer and the closed socket end both chains, so run() returns once
  // their last handlers are done.
  _ioc.run();
  _closed = true;
  if (!ended) return std::nullopt;
  return std::chrono::duration_cast<Millis>(endedAt - start);
}

int tlsHandshake(const std::string& host, std::chrono::milliseconds deadline, const std::optional<std::string>& target) {
  namespace ssl = boost::asio::ssl;
  boost::asio::io_context ioc;
  ssl::context context(ssl::context::tls_client);
  context.set_verify_mode(ssl::verify_none);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, context);
  const auto colon = host.rfind(':');
  tcp::resolver resolver(ioc);
  ErrorCode resolved;
  const auto endpoints = resolver.resolve(host.substr(0, colon), host.substr(colon + 1), resolved);
  if (resolved) return 0;
  // One deadline for every step: connect, TLS, the opening handshake.
  beast::get_lowest_layer(ws).expires_after(deadline);
  const std::string path = target.value_or("/" + testBridgeSecret());
  websocket::response_type response;
  int status = 0;
  beast::get_lowest_layer(ws).async_connect(endpoints, [&](ErrorCode connected, const tcp::endpoint&) {
    if (connected) return;
    ws.next_layer().async_handshake(ssl::stream_base::client, [&](ErrorCode secured) {
      if (secured) return;
      ws.async_handshake(response, "localhost", path, [&](ErrorCode ec) {
        // As in handshake, a refusal still yields its HTTP status; a failure at any step leaves 0.
        if (!ec || ec == websocket::error::upgrade_declined) status = static_cast<int>(response.result_int());
      });
    });
  });
  ioc.run();
  return status;
}

// Errors are ignored, so it may be called on a closed socket, as the destructor does after a
// timeout. Handlers of cancelled operations run only when the loop next runs.
void WsTestClient::drop() {
  ErrorCode ignored;
  auto& socket = beast::get_lowest_layer(_ws).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace kvo::test
