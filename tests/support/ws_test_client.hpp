// A WebSocket client that a test drives step by step, to talk to the serial bridge as no well-behaved
// port would: its own handshake headers, raw bytes, messages it never reads. Every step has a
// deadline; nothing blocks past it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace kvo::test {

class WsTestClient {
 public:
  using Millis = std::chrono::milliseconds;
  // Connects TCP to "ADDR:PORT" (throws when it cannot).
  explicit WsTestClient(const std::string& host, Millis deadline = Millis(5000));
  ~WsTestClient();

  // The opening handshake: the HTTP status the bridge answered (101: accepted; 0: no answer).
  // Without a target, the path gives the secret of the bridges the tests start (made in their
  // state directory, testBridgeSecret()).
  int handshake(const std::optional<std::string>& target = std::nullopt,
                const std::optional<std::string>& origin = std::nullopt, Millis deadline = Millis(5000));
  // The body of a refused handshake.
  const std::string& refusalText() const { return _refusalText; }

  // One text message; false when it could not be sent by the deadline.
  bool send(const std::string& text, Millis deadline = Millis(5000));
  // The same, but a send still pending at the deadline is left to go on while the client reads
  // (false then; send nothing more).
  bool trySend(const std::string& text, Millis deadline);
  // The next message, or nothing when the connection ended or the deadline passed (closed() tells).
  std::optional<std::string> receive(Millis deadline = Millis(5000));
  // The next message that has "response", skipping input notifications.
  std::optional<std::string> receiveResponse(Millis deadline = Millis(5000));
  bool closed() const { return _closed; }
  // The reason of the bridge's closing handshake, once receive() saw it.
  std::string closeReason() const;
  // Starts the closing handshake (a normal close) without waiting for its end.
  void startClose();
  // Bytes on the TCP connection as they are (a frame made by hand).
  bool sendRaw(const std::string& bytes, Millis deadline = Millis(5000));
  // Closes the TCP connection at once.
  void drop();
  // True when the bridge ends the TCP connection (end of file or reset) before the deadline;
  // whatever it sends meanwhile is read and dropped.
  bool endedByPeer(Millis deadline);
  // Writes first (bytes made by hand) at once, then one of then each period, round and round,
  // until the bridge ends the TCP connection; whatever it sends meanwhile is read and dropped. The
  // time from the first write to the end, or nothing when the connection was still open at the
  // deadline (it is dropped then).
  std::optional<Millis> keepSendingUntilEnded(const std::string& first, const std::vector<std::string>& then,
                                              Millis period, Millis deadline);

 private:
  // Runs the loop until done or the deadline; false at the deadline (the stream is then dropped).
  bool runUntil(const bool& done, Millis deadline, bool dropAtDeadline = true);

  boost::asio::io_context _ioc;
  boost::beast::websocket::stream<boost::beast::tcp_stream> _ws;
  boost::beast::flat_buffer _incoming;
  std::string _refusalText;
  bool _closed = false;
  bool _sendDone = true;  // no send of trySend pending
  std::string _pendingText;
};

// One opening handshake over TLS to host ("ADDR:PORT"), with the bridge's certificate taken
// unchecked (the tests want the door, not the name): the HTTP status the bridge answered (101:
// accepted), or 0 when the connection ended or nothing came by the deadline. Without a target, the
// path gives the secret of the bridges the tests start.
int tlsHandshake(const std::string& host, std::chrono::milliseconds deadline = std::chrono::milliseconds(5000),
                 const std::optional<std::string>& target = std::nullopt);

// The access secret a bridge started without --token-file makes in its state directory (under
// $XDG_STATE_HOME, which the test runner points into the build tree); empty before one made it.
std::string testBridgeSecret();

}  // namespace kvo::test
