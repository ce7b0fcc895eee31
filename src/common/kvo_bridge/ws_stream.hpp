// The byte stream under a bridge connection, on both ends: TCP, or TLS over TCP, chosen at run
// time, so that one WebSocket stream type (and one session class on the bridge) serves both.
// The TCP stream is always there (its time limits and its socket are the lowest layer); the TLS
// stream, when one is enabled before the first operation, runs over it and carries every byte.
// A WebSocket frame is written as header and payload: the TLS stream gets them as one buffer
// (Beast's flat_stream), so a frame is one TLS record and one segment, not two of each.
// Builds without TLS (KVO_HAVE_TLS 0: the Windows build) have the TCP stream only.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#ifndef KVO_HAVE_TLS
#define KVO_HAVE_TLS 0
#endif
#if KVO_HAVE_TLS
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif

namespace kvo::bridge {

// Tcp: beast::tcp_stream, or a basic_stream with a rate policy of its own (the bridge watches the
// bytes that arrive through it).
template <class Tcp>
class BasicAsyncStream {
 public:
  using executor_type = typename Tcp::executor_type;
#if KVO_HAVE_TLS
  using TlsStream = boost::asio::ssl::stream<Tcp&>;
#endif

  // Plain TCP until enableTls.
  template <class Arg>
  explicit BasicAsyncStream(Arg&& arg) : _tcp(std::forward<Arg>(arg)) {}
  // The TLS stream refers to the TCP stream beside it: never moved.
  BasicAsyncStream(BasicAsyncStream&&) = delete;
  BasicAsyncStream& operator=(BasicAsyncStream&&) = delete;

  executor_type get_executor() noexcept { return _tcp.get_executor(); }
  // The TCP stream: time limits, the socket. get_lowest_layer finds it through here.
  Tcp& next_layer() noexcept { return _tcp; }
  const Tcp& next_layer() const noexcept { return _tcp; }

  bool tls() const {
#if KVO_HAVE_TLS
    return _tls.has_value();
#else
    return false;
#endif
  }

#if KVO_HAVE_TLS
  // From now on every byte goes through TLS with the context's settings; the context stays alive
  // as long as the stream. Call before the first operation (its handshake is the caller's).
  void enableTls(std::shared_ptr<boost::asio::ssl::context> context) {
    _context = std::move(context);
    _tls.emplace(_tcp, *_context);
  }
  TlsStream& tlsStream() { return _tls->next_layer(); }
#endif

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
#if KVO_HAVE_TLS
          if (_tls) return _tls->async_read_some(b, std::move(handler));
#endif
          _tcp.async_read_some(b, std::move(handler));
        },
        token, buffers);
  }

  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
#if KVO_HAVE_TLS
          if (_tls) return _tls->async_write_some(b, std::move(handler));
#endif
          _tcp.async_write_some(b, std::move(handler));
        },
        token, buffers);
  }

  // The end of a WebSocket connection: TLS's closing alert first when there is TLS, then the
  // TCP shutdown, as Beast does for each stream on its own.
  friend void teardown(boost::beast::role_type role, BasicAsyncStream& stream, boost::system::error_code& ec) {
#if KVO_HAVE_TLS
    if (stream._tls) return boost::beast::teardown(role, stream._tls->next_layer(), ec);
#endif
    boost::beast::teardown(role, stream._tcp, ec);
  }

  template <class TeardownHandler>
  friend void async_teardown(boost::beast::role_type role, BasicAsyncStream& stream, TeardownHandler&& handler) {
#if KVO_HAVE_TLS
    if (stream._tls) {
      // A peer that closes its socket instead of answering TLS's closing alert ended the
      // connection all the same: not a failure of the close.
      return stream._tls->next_layer().async_shutdown(
          [&tcp = stream._tcp, handler = std::forward<TeardownHandler>(handler)](boost::system::error_code ec) mutable {
            if (ec == boost::asio::ssl::error::stream_truncated || ec == boost::asio::error::eof) ec = {};
            boost::system::error_code ignored;
            tcp.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
            tcp.socket().close(ignored);
            std::move(handler)(ec);
          });
    }
#endif
    boost::beast::async_teardown(role, stream._tcp, std::forward<TeardownHandler>(handler));
  }

 private:
  Tcp _tcp;
#if KVO_HAVE_TLS
  std::shared_ptr<boost::asio::ssl::context> _context;
  std::optional<boost::beast::flat_stream<TlsStream>> _tls;
#endif
};

using AsyncStream = BasicAsyncStream<boost::beast::tcp_stream>;

}  // namespace kvo::bridge
