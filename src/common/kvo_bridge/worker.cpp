// The worker's reader and sender tasks, as completion handlers on the worker's own loop. The loop
// ends when the reader has no operation left and the sender has ended (it holds a work guard while
// it waits for requests), so _stopWSThread's join returns once both tasks are through.
#include "common/kvo_bridge/worker.hpp"

#include <fmt/format.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>

#include "common/kvo_aux.hpp"
#include "common/kvo_bridge/protocol.hpp"

namespace kvo::bridge {
namespace {

namespace websocket = boost::beast::websocket;

// Bound on the closing handshake when the bridge does not answer it, in seconds.
constexpr double CLOSE_WAIT = 2.0;

std::string describe(ErrorCode ec, const char* step) { return std::string(step) + ": " + ec.message(); }

// The host as a URL: the scheme the connection speaks, then the host text without its own scheme.
std::string urlForLog(const std::string& host, bool tls) {
  std::string_view bare = host;
  for (const std::string_view scheme : {std::string_view("wss://"), std::string_view("ws://")}) {
    if (bare.starts_with(scheme)) bare.remove_prefix(scheme.size());
  }
  return (tls ? "wss://" : "ws://") + hostForLog(bare);
}

std::string describeConnection(WsStream& ws, const std::string& host) {
  ErrorCode ec;
  const auto& socket = boost::beast::get_lowest_layer(ws).socket();
  const auto local = socket.local_endpoint(ec);
  const auto remote = socket.remote_endpoint(ec);
  const std::string url = urlForLog(host, ws.next_layer().tls());
  if (ec) return url;
  return fmt::format("{} ({}:{} -> {}:{})", url, local.address().to_string(), local.port(),
                     remote.address().to_string(), remote.port());
}

}  // namespace

WorkerTasks::WorkerTasks(ClientQueues& line, boost::asio::io_context& ioc)
    : _line(line), _ws(ioc), _connect(ioc, _ws), _senderAlive(ioc.get_executor()) {}

std::string WorkerTasks::who() const { return "(" + _line.device() + ", " + hostForLog(_line.host()) + ")"; }

void WorkerTasks::start() {
  kvoLogInfo("connecting to service:{}", urlForLog(_line.host(), _line.host().starts_with("wss://")));
  _connect.start(_line.host(), ClientQueues::CONNECT_WAIT, CLOSE_WAIT,
                 [this](ErrorCode ec, const char* step) { onConnected(ec, step); });
  wake();
}

void WorkerTasks::stop() {
  // A connection attempt still in progress is abandoned; its completion ends the reader.
  _connect.cancel();
  // With the sender gone nobody would close the connection: drop it so the reader ends.
  if (_senderDone && !_readerDone) dropConnection(_ws);
  wake();
}

// ---- Reader task (_process_websock) ---------------------------------------------------------

void WorkerTasks::onConnected(ErrorCode ec, const char* step) {
  if (ec) {
    const bool abandoned = ec == boost::asio::error::operation_aborted && _line.stopRequested();
    readerEnd(abandoned ? std::string() : _connect.failureText(ec, step));
    return;
  }
  if (_line.stopRequested()) {
    // Connected after the stop: nobody will use it.
    dropConnection(_ws);
    readerEnd({});
    return;
  }
  _line.setConnected(true);
  kvoLogInfo("connected to websocket service:{}", describeConnection(_ws, _line.host()));
  wake();
  readNext();
}

void WorkerTasks::readNext() {
  _ws.async_read(_incoming, [this](ErrorCode ec, std::size_t) { onMessage(ec); });
}

void WorkerTasks::onMessage(ErrorCode ec) {
  if (ec) {
    // The closing handshake, from either side, is the normal end of a connection; one the bridge
    // starts with a reason (its device failed, another client took it over) is told.
    if (ec == websocket::error::closed && !_closing) {
      const auto& reason = _ws.reason();
      if (reason.code != websocket::close_code::normal || !reason.reason.empty()) {
        readerEnd("closed by the bridge: " +
                  escapedForLog(std::string_view(reason.reason.data(), reason.reason.size())));
        return;
      }
    }
    const bool normal = ec == websocket::error::closed || _closing;
    readerEnd(normal ? std::string() : describe(ec, "read"));
    return;
  }
  const auto data = _incoming.cdata();
  auto decoded = decodeMessage(std::string_view(static_cast<const char*>(data.data()), data.size()));
  _incoming.consume(_incoming.size());
  if (const auto* error = std::get_if<MessageError>(&decoded)) {
    // A bridge that sends what the port cannot read is not talked to any longer.
    dropConnection(_ws);
    readerEnd(error->what);
    return;
  }
  auto& message = std::get<BridgeMessage>(decoded);
  // Input first: whoever the response wakes finds the bytes that came with it.
  if (message.input) {
    kvoHopMark(Hop::WorkerInput);
    _line.pushInput(std::move(message.buff));
  }
  if (message.response) {
    kvoHopMark(Hop::WorkerResponse);
    _line.pushResponse(std::move(*message.response));
  }
  readNext();
}

void WorkerTasks::readerEnd(const std::string& failure) {
  if (!failure.empty()) kvoLogError("_process_websock {}:{}", who(), failure);
  _readerDone = true;
  _line.setConnected(false);
}

// ---- Sender task (_translateRequests) -------------------------------------------------------

void WorkerTasks::wake() {
  if (_senderDone || _sending || _closing) return;
  if (_line.connected()) {
    if (auto request = _line.nextRequest()) {
      _outgoing = std::move(*request);
      if (kvoLogEnabled(LOG_INFO)) kvoLogInfo("SOCK.SEND{}:{}", who(), _outgoing);
      _sending = true;
      _ws.async_write(boost::asio::buffer(_outgoing), [this](ErrorCode ec, std::size_t) { onSent(ec); });
      kvoHopMark(Hop::RequestSent);
      return;
    }
    // Requests still queued went out first: the stop closes an idle connection.
    if (_line.stopRequested()) {
      kvoLogInfo("SOCK.CLOSE{}", who());
      _closing = true;
      _ws.async_close(websocket::close_code::normal, [this](ErrorCode ec) { onClosed(ec); });
    }
    return;
  }
  if (_line.stopRequested()) senderEnd({});
}

void WorkerTasks::onSent(ErrorCode ec) {
  _sending = false;
  if (ec) {
    senderEnd(describe(ec, "send"));
    return;
  }
  wake();
}

void WorkerTasks::onClosed(ErrorCode ec) {
  _line.setConnected(false);
  dropConnection(_ws);
  senderEnd(ec ? describe(ec, "close") : std::string());
}

void WorkerTasks::senderEnd(const std::string& failure) {
  if (_senderDone) return;
  if (!failure.empty()) kvoLogError("_translateRequests {}:{}", who(), failure);
  _senderDone = true;
  kvoLogInfo("Translate requests stopped!");
  if (_line.stopRequested() && !_readerDone) dropConnection(_ws);
  _senderAlive.reset();
}

}  // namespace kvo::bridge
