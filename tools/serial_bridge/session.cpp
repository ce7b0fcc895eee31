// One client connection: its requests in order, its answers and its devices' input notifications
// through one queue of outgoing messages. A connection that ends, however it ends, closes the
// devices it held.
#include <cstdint>
#include <deque>

#include <boost/asio/steady_timer.hpp>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bridge_server.hpp"

namespace kvo::serial_bridge {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Json = nlohmann::json;

constexpr std::size_t HUGE_MESSAGE = 2 * 1024 * 1024;

// Bytes of a write request, or nothing when "buff" is no array of values 0 to 255.
std::optional<Bytes> bytesOf(const Json& buff) {
  if (!buff.is_array()) return std::nullopt;
  Bytes bytes;
  bytes.reserve(buff.size());
  for (const auto& value : buff) {
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 255) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value.get<std::uint64_t>()));
  }
  return bytes;
}

// A flag member; absent or not true/false counts as false.
bool flag(const Json& params, const char* name) {
  const auto it = params.find(name);
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(BridgeServer& server, tcp::socket socket) : _server(server), _ws(std::move(socket)) {
    ErrorCode ec;
    const auto peer = _ws.next_layer().socket().remote_endpoint(ec);
    _peer = ec ? "?" : peer.address().to_string() + ":" + std::to_string(peer.port());
  }

  void start() {
    ErrorCode ignored;
    _ws.next_layer().socket().set_option(tcp::no_delay(true), ignored);
    // Pings find clients that vanished without closing; their devices are freed then.
    _ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    _ws.read_message_max(_server.options().maxMessage);
    _ws.text(true);
    _ws.async_accept([self = shared_from_this()](ErrorCode ec) {
      if (ec) return self->end("handshake: " + ec.message());
      kvoLogInfo("connection from {}", self->_peer);
      self->readNext();
    });
  }

  void drop() {
    bridgeDrop();
    end("dropped");
  }

  void reportInput(const std::string& device, ByteView bytes) {
    kvoLogDebug("input from {} for {}:{}", device, _peer, splitHexBuff(bytes));
    send(bridge::inputNotification(device, bytes));
  }

 private:
  void bridgeDrop() {
    ErrorCode ignored;
    auto& socket = _ws.next_layer().socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  void readNext() {
    _ws.async_read(_incoming, [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onMessage(ec); });
  }

  void onMessage(ErrorCode ec) {
    if (ec) return end(ec == websocket::error::closed ? "closed" : "read: " + ec.message());
    const std::string text = beast::buffers_to_string(_incoming.data());
    _incoming.consume(_incoming.size());
    kvoLogInfo("request from {}:{}", _peer, text);
    handle(text);
    if (!_ended) readNext();
  }

  void handle(const std::string& text) {
    const Json request = Json::parse(text, nullptr, false);
    if (!request.is_object() || !request.contains("action") || !request.at("action").is_string()) {
      kvoLogWarning("request from {} not understood", _peer);
      return answer("error", false);
    }
    const std::string name = request.at("action").get<std::string>();
    if (name == "info") return send(bridge::infoAnswer(_server.listing()));
    const Json* params = request.contains("params") ? &request.at("params") : nullptr;
    if (!params || !params->is_object() || !params->contains("device") || !params->at("device").is_string()) {
      return answer(name, false);
    }
    const std::string device = params->at("device").get<std::string>();
    if (name == "open") return open(*params, device);
    if (name == "write") return write(*params, device);
    if (name == "close") return close(device);
    answer(name, false);
  }

  void open(const Json& params, const std::string& name) {
    const auto baudrate = params.find("baudrate");
    if (baudrate == params.end() || !baudrate->is_number_integer() || baudrate->get<std::int64_t>() <= 0 ||
        baudrate->get<std::int64_t>() > INT32_MAX) {
      return answer("open", false);
    }
    const bool force = flag(params, "b_force");
    const bool evenParity = flag(params, "b_9bit");
    if (auto held = _server.device(name)) {
      auto owner = held->owner().lock();
      if (owner && owner.get() != this && !force) {
        kvoLogInfo("open {} for {} refused: another client holds it", name, _peer);
        return answer("open", false);
      }
      // Reopened with new settings, or taken over by force.
      held->close();
      _server.releaseDevice(name);
      if (owner) owner->_held.erase(name);
    }
    auto device = std::make_shared<Device>(_server.io(), name);
    std::string why;
    if (!device->open(static_cast<int>(baudrate->get<std::int64_t>()), evenParity, why)) {
      kvoLogError("open {} for {}: {}", name, _peer, why);
      return answer("open", false);
    }
    _server.holdDevice(device);
    _held.insert(name);
    device->startReading(weak_from_this());
    answer("open", true);
  }

  void write(const Json& params, const std::string& name) {
    ++_writeRequests;
    if (_server.options().dropAfterWrites > 0 && _writeRequests == _server.options().dropAfterWrites) {
      kvoLogInfo("dropping {} at its write request {}", _peer, _writeRequests);
      return drop();
    }
    if (_writeRequests == _server.options().notJsonAtWrite) return send("this is not JSON {");
    if (_writeRequests == _server.options().hugeAtWrite) {
      // A well-formed response padded far past what a client accepts.
      return send(R"({"response": "write", "done": true, "pad": ")" + std::string(HUGE_MESSAGE, 'x') + "\"}");
    }
    const auto device = _held.count(name) ? _server.device(name) : nullptr;
    const auto buff = params.find("buff");
    const auto bytes = buff == params.end() ? std::nullopt : bytesOf(*buff);
    if (!device || !bytes) return answer("write", false);
    device->write(*bytes, [self = shared_from_this()](bool ok) { self->answer("write", ok); });
  }

  void close(const std::string& name) {
    const auto device = _server.device(name);
    if (device && !_held.count(name)) return answer("close", false);  // another client's
    if (device) {
      device->close();
      _server.releaseDevice(name);
      _held.erase(name);
    }
    answer("close", true);
  }

  void answer(const std::string& action, bool done) {
    std::string text;
    if (_server.options().omitDone) {
      bridge::OrderedJson message;
      message["response"] = action;
      text = bridge::dumpMessage(message);
    } else {
      text = bridge::response(action, done);
    }
    const int delayMs = _server.options().answerDelayMs;
    if (delayMs <= 0) return send(std::move(text));
    // Equal delays expire in the order they were set, so the answers keep their order.
    auto timer = std::make_shared<boost::asio::steady_timer>(_server.io(), std::chrono::milliseconds(delayMs));
    timer->async_wait([self = shared_from_this(), timer, text = std::move(text)](ErrorCode ec) mutable {
      if (!ec) self->send(std::move(text));
    });
  }

  void send(std::string text) {
    if (_ended) return;
    _outbox.push_back(std::move(text));
    if (!_writing) writeNext();
  }

  void writeNext() {
    if (_outbox.empty() || _ended) {
      _writing = false;
      return;
    }
    _writing = true;
    _ws.async_write(boost::asio::buffer(_outbox.front()), [self = shared_from_this()](ErrorCode ec, std::size_t) {
      self->_outbox.pop_front();
      if (ec) return self->end("send: " + ec.message());
      self->writeNext();
    });
  }

  void end(const std::string& why) {
    if (_ended) return;
    _ended = true;
    kvoLogInfo("connection from {} ended: {}", _peer, why);
    for (const auto& name : _held) {
      if (auto device = _server.device(name)) device->close();
      _server.releaseDevice(name);
    }
    _held.clear();
    _outbox.clear();
    bridgeDrop();
    _server.forget(this);
  }

  friend void startSession(BridgeServer&, tcp::socket);

  BridgeServer& _server;
  websocket::stream<beast::tcp_stream> _ws;
  beast::flat_buffer _incoming;
  std::deque<std::string> _outbox;
  std::set<std::string> _held;
  std::string _peer;
  int _writeRequests = 0;
  bool _writing = false;
  bool _ended = false;
};

void startSession(BridgeServer& server, tcp::socket socket) {
  auto session = std::make_shared<Session>(server, std::move(socket));
  server.track(session);
  session->start();
}

void dropSession(Session& session) { session.drop(); }

void reportInput(Session& session, const std::string& device, ByteView bytes) { session.reportInput(device, bytes); }

}  // namespace kvo::serial_bridge
