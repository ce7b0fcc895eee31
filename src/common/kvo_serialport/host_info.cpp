// The bridge's port listing: one info exchange on a connection of its own, run to the end on the
// event loop the caller gives. Every step is bounded in time, so a bridge that does not answer
// costs a few seconds and gives nothing.
#include <chrono>
#include <exception>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "common/kvo_bridge/connect.hpp"
#include "common/kvo_bridge/protocol.hpp"
#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

namespace websocket = boost::beast::websocket;
using bridge::ErrorCode;

constexpr double CONNECT_WAIT = 3.0;  // seconds, as a port waits for its connection
constexpr double ANSWER_WAIT = 2.0;   // seconds, as a port waits for a response
constexpr double CLOSE_WAIT = 2.0;

class InfoExchange {
 public:
  InfoExchange(boost::asio::io_context& ioc, std::string host)
      : _host(std::move(host)), _ws(ioc), _connect(ioc, _ws), _timer(ioc) {}

  void start() {
    _connect.start(_host, CONNECT_WAIT, CLOSE_WAIT, [this](ErrorCode ec, const char* step) {
      // A certificate refused, TLS this build cannot speak, a bridge that does not speak the TLS
      // asked of it, a secret that may not go there: told, since the listing alone would not say
      // why it is missing.
      if (ec && (!_connect.failureSentence().empty() || std::string_view(step) == "TLS handshake")) {
        kvoLogError("{}", _connect.failureText(ec, step));
      }
      if (ec) return;
      _ws.async_write(boost::asio::buffer(_request), [this](ErrorCode ec, std::size_t) {
        if (ec) {
          bridge::dropConnection(_ws);
          return;
        }
        receive();
      });
    });
  }

  // The first message after the request, if one came.
  const std::optional<std::string>& answer() const { return _answer; }

 private:
  void receive() {
    _timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(ANSWER_WAIT)));
    _timer.async_wait([this](ErrorCode ec) {
      if (!ec) bridge::dropConnection(_ws);
    });
    _ws.async_read(_incoming, [this](ErrorCode ec, std::size_t) {
      _timer.cancel();
      if (ec) {
        bridge::dropConnection(_ws);
        return;
      }
      const auto data = _incoming.cdata();
      _answer.emplace(static_cast<const char*>(data.data()), data.size());
      _ws.async_close(websocket::close_code::normal, [this](ErrorCode) { bridge::dropConnection(_ws); });
    });
  }

  const std::string _host;
  const std::string _request = bridge::infoRequest();
  bridge::WsStream _ws;
  bridge::BridgeConnect _connect;
  boost::asio::steady_timer _timer;
  boost::beast::flat_buffer _incoming;
  std::optional<std::string> _answer;
};

}  // namespace

std::optional<PortListing> Port::extractHostInfo(const std::string& host) {
  return extractHostInfo(host, kvoSyncEventLoop());
}

std::optional<PortListing> Port::extractHostInfo(const std::string& host, boost::asio::io_context& loop) {
  try {
    InfoExchange exchange(loop, host);
    exchange.start();
    loop.restart();
    // Run to the end even past a failing handler: nothing may stay queued on the loop that refers
    // to this exchange.
    while (true) {
      try {
        loop.run();
        break;
      } catch (const std::exception&) {
      }
    }
    if (!exchange.answer()) return std::nullopt;
    auto info = bridge::decodeInfoAnswer(*exchange.answer());
    if (!info) return std::nullopt;
    kvoLogInfo("Port metadata for host:{} MD:{}", bridge::hostForLog(host), *exchange.answer());
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace kvo
