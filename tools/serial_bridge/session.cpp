// One client connection: the door (its opening handshake), its requests in order, its answers in
// request order and its devices' input notifications through one bounded queue of outgoing
// messages. A connection that ends, however it ends, closes the devices it held; one whose device
// fails or is taken over is closed with a reason, so its client fails instead of talking to a
// device it no longer holds.
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "bridge_server.hpp"
#include "frame_watch.hpp"

namespace kvo::bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::size_t HUGE_MESSAGE = 2 * 1024 * 1024;
constexpr std::size_t REQUEST_HEADER_MAX = 8 * 1024;
// A refusal, or the closing handshake, that the peer does not take within this time is dropped.
constexpr auto FAREWELL_LIMIT = std::chrono::seconds(3);

// The peer the door counts a connection for (doorPeer).
std::string doorPeerOf(const tcp::socket& socket) {
  ErrorCode ec;
  const auto peer = socket.remote_endpoint(ec);
  return ec ? "?" : doorPeer(peer.address());
}

// The peer's address with its port ("127.0.0.1:50000", "[::1]:50000"), for the records.
std::string peerOf(const tcp::socket& socket) {
  ErrorCode ec;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return "?";
  const auto address = peer.address();
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" + std::to_string(peer.port());
}

// A TCP stream that tells its owner when bytes arrive, below TLS: how far a connection got at the
// door counts the bytes of a TLS handshake too, which no read above reports.
class ArrivalPolicy {
 public:
  std::function<void()> onArrival;

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t ALL = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return ALL; }
  std::size_t available_write_bytes() const noexcept { return ALL; }
  void transfer_read_bytes(std::size_t n) const {
    if (n && onArrival) onArrival();
  }
  void transfer_write_bytes(std::size_t) const noexcept {}
  void on_timer() const noexcept {}
};
using ClientStream = beast::basic_stream<tcp, boost::asio::any_io_executor, ArrivalPolicy>;

// The byte stream under the WebSocket layer (plain, or what TLS decrypted), with a look at what
// that layer reads: each piece goes to onRead first. The message time limit follows the frames
// there, which the WebSocket layer does not report (a header alone, an empty fragment or a ping
// completes no read of a message).
template <class Next>
class ReadWatchedStream {
 public:
  using executor_type = typename Next::executor_type;

  template <class Arg>
  explicit ReadWatchedStream(Arg&& arg) : _next(std::forward<Arg>(arg)) {}
  executor_type get_executor() noexcept { return _next.get_executor(); }
  Next& next_layer() noexcept { return _next; }
  const Next& next_layer() const noexcept { return _next; }

  std::function<void(const std::uint8_t*, std::size_t)> onRead;

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return boost::asio::async_compose<ReadToken, void(ErrorCode, std::size_t)>(
        [this, buffers, started = false](auto& self, ErrorCode ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            return _next.async_read_some(buffers, std::move(self));
          }
          if (onRead) {
            for (const auto piece : beast::buffers_prefix(n, buffers)) {
              onRead(static_cast<const std::uint8_t*>(piece.data()), piece.size());
            }
          }
          self.complete(ec, n);
        },
        token, _next);
  }

  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return _next.async_write_some(buffers, std::forward<WriteToken>(token));
  }

  friend void teardown(beast::role_type role, ReadWatchedStream& stream, ErrorCode& ec) {
    teardown(role, stream._next, ec);
  }

  template <class TeardownHandler>
  friend void async_teardown(beast::role_type role, ReadWatchedStream& stream, TeardownHandler&& handler) {
    async_teardown(role, stream._next, std::forward<TeardownHandler>(handler));
  }

 private:
  Next _next;
};

// TCP, or TLS over it when the bridge speaks TLS.
using Transport = bridge::BasicAsyncStream<ClientStream>;

// A WebSocket close reason holds at most 123 bytes.
websocket::close_reason closeReason(websocket::close_code code, const std::string& text) {
  return websocket::close_reason(code, std::string_view(text).substr(0, 120));
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(BridgeServer& server, tcp::socket socket)
      : _server(server),
        _doorPeer(doorPeerOf(socket)),
        _peer(peerOf(socket)),
        _ws(std::move(socket)),
        _messageTimer(server.io()) {
    if (auto context = server.tlsContext()) transport().enableTls(std::move(context));
    beast::get_lowest_layer(_ws).rate_policy().onArrival = [this] { bytesArrived(); };
  }

  const std::string& doorPeer() const { return _doorPeer; }

  // Reads the opening handshake within REQUEST_LIMIT_MS, checks it, and accepts or refuses. With
  // TLS, its handshake comes first, within HANDSHAKE_LIMIT_MS.
  void start() {
    beast::get_lowest_layer(_ws).expires_after(std::chrono::milliseconds(HANDSHAKE_LIMIT_MS));
    if (!transport().tls()) return readHandshakeRequest();
    transport().tlsStream().async_handshake(boost::asio::ssl::stream_base::server,
                                            [self = shared_from_this()](ErrorCode ec) { self->onTlsHandshake(ec); });
  }

  void readHandshakeRequest() {
    _tlsReady = true;
    auto& stream = transport();
    beast::get_lowest_layer(_ws).expires_after(std::chrono::milliseconds(REQUEST_LIMIT_MS));
    _request.emplace();
    _request->header_limit(REQUEST_HEADER_MAX);
    http::async_read(stream, _handshakeBuffer, *_request,
                     [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onHandshakeRequest(ec); });
  }

  // Answers with an HTTP refusal without reading anything, then closes.
  void refuse(http::status status, const std::string& why) {
    _server.logSummarised(LOG_WARNING, _doorPeer, "refused " + std::to_string(static_cast<unsigned>(status)),
                          "refused " + _peer + ": " + why);
    _state = State::Ended;  // never a session: nothing to release
    // Before TLS is up there is no way to tell the client anything, but to a client that speaks
    // plain text.
    const bool inClear = !_tlsReady && transport().tls();
    if (inClear && !_answerInClear) {
      dropSocket();
      return _server.forget(this);
    }
    _refusal.result(status);
    _refusal.version(11);
    _refusal.set(http::field::server, "kvo_serial_bridge");
    _refusal.set(http::field::content_type, "text/plain");
    _refusal.keep_alive(false);
    _refusal.body() = why + "\n";
    _refusal.prepare_payload();
    beast::get_lowest_layer(_ws).expires_after(FAREWELL_LIMIT);
    const auto written = [self = shared_from_this()](ErrorCode, std::size_t) {
      self->dropSocket();
      self->_server.forget(self.get());
    };
    if (inClear) return http::async_write(beast::get_lowest_layer(_ws), _refusal, written);
    http::async_write(transport(), _refusal, written);
  }

  void drop(const std::string& why) { end(why); }

  bool admitted() const { return _state == State::Open || _state == State::Closing; }
  bool atTheDoor() const { return _state == State::Handshake; }

  DoorProgress doorProgress(bool look) {
    if (look && _doorProgress == DoorProgress::Connected) {
      // Bytes in the socket that no read has taken yet came all the same.
      ErrorCode ec;
      if (beast::get_lowest_layer(_ws).socket().available(ec) > 0 && !ec) bytesArrived();
    }
    return _doorProgress;
  }

  bool reportInput(const Device& device, ByteView bytes) {
    if (_state != State::Open) return true;  // it is being closed anyway
    // The record's texts are made only when it is written: this runs for every piece of input.
    if (kvoLogEnabled(LOG_DEBUG)) {
      kvoLogDebug("input from {} for {}: {}", bridge::escapedForLog(device.name()), _peer, splitHexBuff(bytes));
    }
    send(bridge::inputNotification(device.name(), bytes));
    kvoHopMark(Hop::InputSent);
    return _outboxBytes < OUTBOX_HIGH;
  }

  void deviceFailed(const Device& device, const std::string& what) {
    closeWith(websocket::close_code::internal_error,
              "device " + bridge::escapedForLog(device.name()) + " failed: " + what);
  }

 private:
  enum class State { Handshake, Open, Closing, Ended };

  Transport& transport() { return _ws.next_layer().next_layer(); }

  // ---- The door ---------------------------------------------------------------------------

  // Bytes came from the client (TLS's own included).
  void bytesArrived() {
    if (_state != State::Handshake || _doorProgress != DoorProgress::Connected) return;
    _doorProgress = transport().tls() ? DoorProgress::TlsHandshake : DoorProgress::Request;
  }

  void onTlsHandshake(ErrorCode ec) {
    if (_state != State::Handshake) return;
    if (!ec) {
      _doorProgress = DoorProgress::Request;
      return readHandshakeRequest();
    }
    // A client that speaks plain HTTP to a TLS bridge is told so in plain HTTP, where it can read it.
    const bool plainRequest = ec.category() == boost::asio::error::get_ssl_category() &&
                              ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_HTTP_REQUEST;
    if (!plainRequest) return end("TLS handshake: " + ec.message());
    _answerInClear = true;
    refuse(http::status::bad_request, "this bridge speaks TLS only: name it DEVICE@wss://HOST:PORT");
  }

  void onHandshakeRequest(ErrorCode ec) {
    if (_state != State::Handshake) return;
    if (ec) return end("handshake: " + ec.message());
    const auto& request = _request->get();
    if (!websocket::is_upgrade(request)) return refuse(http::status::bad_request, "not a WebSocket upgrade request");
    // Browsers always send an Origin, the tool never does: a web page must not drive adapters.
    if (const auto origin = request.find(http::field::origin); origin != request.end()) {
      const std::string_view value(origin->value().data(), origin->value().size());
      if (!_server.originAllowed(value)) {
        return refuse(http::status::forbidden, "origin " + bridge::escapedForLog(value) + " is not allowed");
      }
    }
    const std::string_view target(request.target().data(), request.target().size());
    if (!_server.secretAccepted(target)) return refuse(http::status::unauthorized, "access secret missing or wrong");
    if (_server.admitted() >= static_cast<std::size_t>(_server.options().maxClients)) {
      return refuse(http::status::service_unavailable,
                    "too many clients (" + std::to_string(_server.options().maxClients) + ")");
    }
    _state = State::Open;
    beast::get_lowest_layer(_ws).expires_never();
    ErrorCode ignored;
    beast::get_lowest_layer(_ws).socket().set_option(tcp::no_delay(true), ignored);
    // Pings find clients that vanished without closing; their devices are freed then.
    auto limits = websocket::stream_base::timeout::suggested(beast::role_type::server);
    limits.handshake_timeout = FAREWELL_LIMIT;  // also bounds the closing handshake
    _ws.set_option(limits);
    _ws.read_message_max(_server.options().maxMessage);
    _ws.text(true);
    _ws.next_layer().onRead = [this](const std::uint8_t* data, std::size_t size) { framesRead(data, size); };
    _ws.async_accept(request, [self = shared_from_this()](ErrorCode ec) {
      if (ec) return self->end("handshake: " + ec.message());
      if (self->_state != State::Open) return;
      kvoLogInfo("connection from {}", self->_peer);
      self->readNext();
    });
  }

  // ---- Requests ---------------------------------------------------------------------------

  // Reads the next message, unless the client's answers or its devices' input wait unread.
  void readNext() {
    if (_state != State::Open && _state != State::Closing) return;
    if (_state == State::Open && (_outboxBytes >= OUTBOX_HIGH || _answers.size() >= ANSWERS_MAX)) {
      _readHeld = true;
      return;
    }
    readSome();
  }

  void readSome() {
    _ws.async_read_some(_incoming, 0, [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(ErrorCode ec) {
    if (_state == State::Ended) return;
    if (ec) return end(ec == websocket::error::closed ? "closed by the client" : "read: " + ec.message());
    if (!_ws.is_message_done()) return readSome();
    kvoHopMark(Hop::BridgeRequest);
    const auto data = _incoming.cdata();
    // While closing, messages are read only to reach the client's closing handshake.
    if (_state == State::Open) handle(std::string_view(static_cast<const char*>(data.data()), data.size()));
    _incoming.consume(_incoming.size());
    // The next read waits behind what handle() set going: a device write's completion, and so its
    // response, goes out before the socket is asked for the next request.
    boost::asio::post(_ws.get_executor(), [self = shared_from_this()] { self->readNext(); });
  }

  // ---- The message time limit -----------------------------------------------------------------

  // A message must arrive whole in time once the first byte of its first frame came: a trickle,
  // a frame header and nothing more, or fragments that carry nothing with pings between them
  // would hold the connection, and the memory of its message, for ever. Control frames and empty
  // fragments do not move the start. The timer is not set and cancelled for every request (two
  // system calls each): it runs while messages come and, when it fires, looks at when the pending
  // one began.
  void framesRead(const std::uint8_t* data, std::size_t size) {
    const bool quiet = _frames.feed(data, size);
    if (_state != State::Open) return;
    if (!_frames.messagePending()) {
      _deadlineArmed = false;
      return;
    }
    if (!quiet && _deadlineArmed) return;  // the pending message began before these bytes
    _deadlineArmed = true;
    _messageBegan = std::chrono::steady_clock::now();
    if (!_timerPending) waitForDeadline(_messageBegan + std::chrono::milliseconds(_server.options().messageLimitMs));
  }

  void waitForDeadline(std::chrono::steady_clock::time_point when) {
    _timerPending = true;
    _messageTimer.expires_at(when);
    _messageTimer.async_wait([self = shared_from_this()](ErrorCode waited) {
      self->_timerPending = false;
      if (waited || self->_state == State::Ended || !self->_deadlineArmed) return;
      const auto limit = std::chrono::milliseconds(self->_server.options().messageLimitMs);
      const auto deadline = self->_messageBegan + limit;
      if (std::chrono::steady_clock::now() < deadline) return self->waitForDeadline(deadline);
      kvoLogWarning("{}: a message did not arrive whole within {} ms", self->_peer, limit.count());
      self->end("message not complete in time");
    });
  }

  void handle(std::string_view text) {
    if (kvoLogEnabled(LOG_DEBUG)) kvoLogDebug("request from {}: {}", _peer, bridge::escapedForLog(text, 4096));
    auto decoded = bridge::decodeRequest(text);
    if (const auto* error = std::get_if<bridge::RequestError>(&decoded)) {
      kvoLogWarning("request from {} not understood: {}", _peer, error->what);
      return respond(error->action, false, error->what);
    }
    const auto& request = std::get<bridge::BridgeRequest>(decoded);
    if (request.action == "info") return fill(reserve(), _server.listing());
    if (request.action != "open" && request.action != "write" && request.action != "close") {
      return respond(request.action, false, "unknown action");
    }
    if (!request.device) return respond(request.action, false, "request without \"device\"");
    if (request.action == "open") return open(request);
    if (request.action == "write") return write(request);
    close(*request.device);
  }

  void open(const bridge::BridgeRequest& request) {
    const std::string& name = *request.device;
    const std::string shown = bridge::escapedForLog(name);
    if (!request.baudrate || *request.baudrate <= 0 || *request.baudrate > INT32_MAX) {
      return refuseOpen(shown, "unsupported speed");
    }
    const int baudrate = static_cast<int>(*request.baudrate);
    const ServedPath served = _server.servedPath(name);
    if (!served.path) return refuseOpen(shown, served.why);
    const std::string& path = *served.path;
    std::shared_ptr<Session> previous;  // the client the device is taken from
    if (auto held = _server.device(path)) {
      auto owner = held->owner().lock();
      if (owner && owner.get() != this) {
        if (!request.bForce) return refuseOpen(shown, "another client holds the device");
        previous = owner;
      }
    }
    // Reopened by its client with new settings, or taken over: the holder lets go only once the
    // new open has passed its checks, and its session ends only once the open succeeded.
    auto device = std::make_shared<Device>(_server.io(), path, name);
    std::string why;
    bool released = false;
    const bool opened = device->open(baudrate, request.b9bit, why, [&] {
      released = true;
      if (previous) return previous->forgetDevice(path);
      forgetDevice(path);
    });
    if (!opened) {
      // Only a failure while locking or setting the line up comes after the holder let go: its
      // client must not go on talking to a device it no longer holds.
      if (released && previous) {
        previous->closeWith(websocket::close_code::policy_error,
                            "device " + shown + " was closed for another client's open, which failed: " + why);
      }
      return refuseOpen(shown, why);
    }
    if (previous) {
      kvoLogWarning("{} takes {} over from {}", _peer, shown, previous->_peer);
      previous->closeWith(websocket::close_code::policy_error, "device " + shown + " taken over by another client");
    }
    _server.holdDevice(device);
    _held[name] = path;
    device->startReading(weak_from_this());
    kvoLogInfo("{} opened {} at {} bit/s{}", _peer, shown, baudrate, request.b9bit ? ", even parity" : "");
    respond("open", true);
  }

  void refuseOpen(const std::string& shown, const std::string& why) {
    kvoLogWarning("open of {} for {} refused: {}", shown, _peer, why);
    respond("open", false, why);
  }

  void write(const bridge::BridgeRequest& request) {
    ++_writeRequests;
    switch (_server.options().faults.atWrite(_writeRequests)) {
      case FaultPlan::WriteFault::Drop:
        kvoLogInfo("dropping {} at its write request {}", _peer, _writeRequests);
        return end("dropped");
      case FaultPlan::WriteFault::NotJson:
        return send("this is not JSON {");
      case FaultPlan::WriteFault::Huge:
        // A well-formed response padded far past what a client accepts.
        return send(R"({"response": "write", "done": true, "pad": ")" + std::string(HUGE_MESSAGE, 'x') + "\"}");
      case FaultPlan::WriteFault::None:
        break;
    }
    const auto it = _held.find(*request.device);
    const auto device = it == _held.end() ? nullptr : _server.device(it->second);
    if (!device) return respond("write", false, "device not open");
    if (!request.buff) return respond("write", false, "\"buff\" is not an array of byte values");
    const std::uint64_t slot = reserve();
    const bool queued = device->write(*request.buff, [self = shared_from_this(), slot](bool ok) {
      // A write that failed with its device closes the session instead (no answer then).
      if (ok) {
        kvoHopMark(Hop::DeviceWritten);
        self->complete(slot, "write", true, "");
        return kvoHopMark(Hop::ResponseSent);
      }
      self->complete(slot, "write", false, "device closed before the bytes were written");
    });
    if (!queued) complete(slot, "write", false, "too many bytes waiting for the device");
  }

  void close(const std::string& name) {
    if (_held.count(name)) {
      kvoLogInfo("{} closed {}", _peer, bridge::escapedForLog(name));
      forgetDevice(_held[name]);
      return respond("close", true);
    }
    const ServedPath served = _server.servedPath(name);
    if (served.path && _server.device(*served.path)) return respond("close", false, "another client holds the device");
    respond("close", true);
  }

  // Closes the device at path and forgets every name this session held it under.
  void forgetDevice(std::string path) {  // a copy: path may be a value of _held, erased below
    for (auto it = _held.begin(); it != _held.end();) {
      it = it->second == path ? _held.erase(it) : std::next(it);
    }
    if (auto device = _server.device(path)) {
      device->close();
      _server.releaseDevice(path);
    }
  }

  // ---- Answers, in request order ------------------------------------------------------------

  std::uint64_t reserve() {
    _answers.emplace_back();
    return _answersBase + _answers.size() - 1;
  }

  void respond(const std::string& action, bool done, const std::string& error = "") {
    complete(reserve(), action, done, error);
  }

  // The answer of a reserved slot; held back when the fault plan says so.
  void complete(std::uint64_t slot, const std::string& action, bool done, const std::string& error) {
    const FaultPlan& faults = _server.options().faults;
    std::string text;
    if (faults.omitDone) {
      bridge::OrderedJson message;
      message["response"] = action;
      text = bridge::dumpMessage(message);
    } else {
      text = done || error.empty() ? bridge::response(action, done) : bridge::refusal(action, error);
    }
    if (faults.answerDelayMs <= 0) return fill(slot, std::move(text));
    // Equal delays expire in the order they were set, so the answers keep their order.
    auto timer = std::make_shared<boost::asio::steady_timer>(_server.io(),
                                                            std::chrono::milliseconds(faults.answerDelayMs));
    timer->async_wait([self = shared_from_this(), timer, slot, text = std::move(text)](ErrorCode ec) mutable {
      if (!ec) self->fill(slot, std::move(text));
    });
  }

  void fill(std::uint64_t slot, const PortListing& ports) { fill(slot, bridge::infoAnswer(ports)); }

  void fill(std::uint64_t slot, std::string text) {
    // A closing session answers nothing more: its client learns the reason from the close.
    if (_state != State::Open || slot < _answersBase) return;
    _answers[slot - _answersBase] = std::move(text);
    while (!_answers.empty() && _answers.front()) {
      send(std::move(*_answers.front()));
      _answers.pop_front();
      ++_answersBase;
    }
  }

  // ---- Outgoing messages --------------------------------------------------------------------

  void send(std::string text) {
    if (_state == State::Ended || _closeStarted) return;
    _outboxBytes += text.size();
    _outbox.push_back(std::move(text));
    if (!_writing) writeNext();
  }

  void writeNext() {
    if (_outbox.empty()) {
      if (_state == State::Closing && !_closeStarted) startClose();
      return;
    }
    _writing = true;
    _ws.async_write(boost::asio::buffer(_outbox.front()), [self = shared_from_this()](ErrorCode ec, std::size_t) {
      self->_writing = false;
      // Ended meanwhile: the message stays queued until now, as the write used it.
      if (self->_state == State::Ended) return;
      self->_outboxBytes -= self->_outbox.front().size();
      self->_outbox.pop_front();
      if (ec) return self->end("send: " + ec.message());
      if (self->_outboxBytes < OUTBOX_LOW) self->resumeReading();
      self->writeNext();
    });
  }

  void resumeReading() {
    if (_state != State::Open) return;
    if (_readHeld && _answers.size() < ANSWERS_MAX) {
      _readHeld = false;
      readSome();
    }
    for (const auto& [name, path] : _held) {
      if (auto device = _server.device(path)) device->resumeInput();
    }
  }

  // ---- Ends ---------------------------------------------------------------------------------

  // Ends the session with a closing handshake that tells the client why, after the messages
  // already queued; new requests are no longer served.
  void closeWith(websocket::close_code code, const std::string& why) {
    if (_state != State::Open) return;
    kvoLogInfo("closing the connection from {}: {}", _peer, why);
    _state = State::Closing;
    _closeReason = closeReason(code, why);
    const auto held = _held;
    for (const auto& [name, path] : held) forgetDevice(path);
    if (!_writing) writeNext();
  }

  void startClose() {
    _closeStarted = true;
    _ws.async_close(_closeReason, [self = shared_from_this()](ErrorCode ec) {
      self->end(ec ? "close: " + ec.message() : std::string(self->_closeReason.reason.data(),
                                                            self->_closeReason.reason.size()));
    });
    if (_readHeld) {
      _readHeld = false;
      readSome();
    }
  }

  void end(const std::string& why) {
    if (_state == State::Ended) return;
    const bool wasSession = _state != State::Handshake;
    _state = State::Ended;
    if (wasSession) {
      kvoLogInfo("connection from {} ended: {}", _peer, why);
    } else {
      _server.logSummarised(LOG_INFO, _doorPeer, "ended in its handshake",
                            "connection from " + _peer + " ended in its handshake: " + why);
    }
    _messageTimer.cancel();
    const auto held = _held;
    for (const auto& [name, path] : held) forgetDevice(path);
    dropSocket();
    _server.forget(this);
  }

  void dropSocket() {
    ErrorCode ignored;
    auto& socket = beast::get_lowest_layer(_ws).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  BridgeServer& _server;
  const std::string _doorPeer;  // the door's unit: an IPv4 address, an IPv6 /64
  const std::string _peer;      // the address with its port, for the records
  // The transport with a look at what the WebSocket layer reads; its TCP stream reports the bytes
  // that arrive.
  websocket::stream<ReadWatchedStream<Transport>> _ws;
  beast::flat_buffer _handshakeBuffer;
  std::optional<http::request_parser<http::empty_body>> _request;
  http::response<http::string_body> _refusal;
  beast::flat_buffer _incoming;
  boost::asio::steady_timer _messageTimer;
  std::deque<std::string> _outbox;
  std::size_t _outboxBytes = 0;
  std::deque<std::optional<std::string>> _answers;  // from the oldest request still unanswered
  std::uint64_t _answersBase = 0;                     // the slot number of _answers.front()
  std::map<std::string, std::string> _held;           // device name as the client gave it -> path
  websocket::close_reason _closeReason;
  State _state = State::Handshake;
  int _writeRequests = 0;
  bool _writing = false;
  bool _readHeld = false;
  FrameWatch _frames;             // the frames of what the client sent, once a session
  bool _deadlineArmed = false;    // a message is pending
  bool _timerPending = false;
  std::chrono::steady_clock::time_point _messageBegan;  // when the pending message's first byte came
  DoorProgress _doorProgress = DoorProgress::Connected;
  bool _closeStarted = false;
  bool _tlsReady = false;  // past TLS's handshake, or without TLS: HTTP can be written
  bool _answerInClear = false;  // the client spoke plain HTTP to TLS: its refusal goes in clear
};

void startSession(BridgeServer& server, tcp::socket socket) {
  auto session = std::make_shared<Session>(server, std::move(socket));
  server.track(session);
  if (server.admitToDoor(session, session->doorPeer())) session->start();
}

void dropSession(Session& session, const std::string& why) { session.drop(why); }

bool sessionAtTheDoor(const Session& session) { return session.atTheDoor(); }

DoorProgress sessionDoorProgress(Session& session, bool look) { return session.doorProgress(look); }

bool reportInput(Session& session, const Device& device, ByteView bytes) { return session.reportInput(device, bytes); }

void reportDeviceFailure(Session& session, const Device& device, const std::string& what) {
  session.deviceFailed(device, what);
}

bool sessionAdmitted(const Session& session) { return session.admitted(); }

}  // namespace kvo::bridge
