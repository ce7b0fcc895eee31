// The bridge client under a remote port: the worker thread with its own event loop, and the
// request exchange over the queues it shares with the worker (client_queues.hpp). The remote line
// (kvo_serialport) adds the line's operations; Port adds the policy, the traffic log and the
// failure reports on top.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/kvo_aux/bytes.hpp"
#include "common/kvo_bridge/client_queues.hpp"

namespace kvo::bridge {

class WorkerTasks;

class BridgeClient : public ClientQueues {
 public:
  // Creates the queues; connects nothing.
  BridgeClient(std::string device, std::string host);
  ~BridgeClient();  // stops a worker that is still running
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  bool hasWorker() const { return _ws_thread.joinable(); }
  // _createWSThread: clears the stop flag, makes the loop and starts the thread. Throws when the
  // thread cannot be started (the worker is then stopped again).
  void _createWSThread();
  // _stopWSThread: sets the stop flag, waits for the thread to end, forgets it. A queued request
  // goes out before the connection is closed; a pending connection attempt is abandoned.
  void _stopWSThread();

  // send_ws_request: waits for the connection (up to CONNECT_WAIT), queues the request text and
  // takes one response, waiting up to respTimeout seconds (less when the connection ends first).
  // Gives the response's "done" and the response, or false and nothing.
  struct Answer {
    bool done = false;
    std::optional<nlohmann::json> response;
  };
  Answer send_ws_request(const std::string& request, double respTimeout);

  // Exactly n input bytes, waiting up to timeout seconds (less when the connection ends first), or
  // nothing, leaving what is there for a later take.
  std::optional<Bytes> takeInput(std::size_t n, double timeout);
  std::size_t inputSize();

 private:
  void _ws_loop();

  std::unique_ptr<boost::asio::io_context> _event_loop;
  std::unique_ptr<WorkerTasks> _tasks;
  std::thread _ws_thread;
};

}  // namespace kvo::bridge
