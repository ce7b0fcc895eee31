// The two tasks of a bridge client's worker on its event loop. The reader task (_process_websock)
// connects and sorts the bridge's messages into the queues it shares with the caller's thread; the
// sender task (_translateRequests) sends queued requests and, once the stop flag is set, closes the
// connection. Both are woken by events (a message, a queued request, the stop), never by polling.
// Everything here runs on the worker thread, except that the caller's thread posts wake() and stop().
#pragma once

#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "common/kvo_bridge/client_queues.hpp"
#include "common/kvo_bridge/connect.hpp"

namespace kvo::bridge {

class WorkerTasks {
 public:
  WorkerTasks(ClientQueues& line, boost::asio::io_context& ioc);
  // Starts both tasks; the loop runs until both have ended.
  void start();
  // Sender: look at the request buffer and the stop flag again.
  void wake();
  // Stop flag seen: abandon a connection attempt, let the sender close the connection.
  void stop();

 private:
  // Reader task.
  void onConnected(ErrorCode ec, const char* step);
  void readNext();
  void onMessage(ErrorCode ec);
  void readerEnd(const std::string& failure);
  // Sender task.
  void onSent(ErrorCode ec);
  void onClosed(ErrorCode ec);
  void senderEnd(const std::string& failure);

  std::string who() const;  // "(device, host)"

  ClientQueues& _line;
  WsStream _ws;
  BridgeConnect _connect;
  boost::beast::flat_buffer _incoming;
  std::string _outgoing;  // the request being sent
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _senderAlive;
  bool _readerDone = false;
  bool _senderDone = false;
  bool _sending = false;
  bool _closing = false;  // the sender started the closing handshake
};

}  // namespace kvo::bridge
