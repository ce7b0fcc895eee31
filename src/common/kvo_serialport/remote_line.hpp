// Internal to kvo_serialport: the remote kind's machinery under Port. The three queues shared by
// the caller's thread and the worker, the worker thread with its own event loop, and the request
// exchange. Port adds the policy, the traffic log and the failure reports on top.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/kvo_aux.hpp"
#include "common/kvo_serialport.hpp"

namespace kvo {

namespace bridge {
class WorkerTasks;
}

class RemoteLine {
 public:
  // Time the request exchange waits for the worker's connection, in seconds.
  static constexpr double CONNECT_WAIT = 3.0;

  // Creates the queues; connects nothing.
  RemoteLine(std::string device, std::string host);
  ~RemoteLine();  // stops a worker that is still running
  RemoteLine(const RemoteLine&) = delete;
  RemoteLine& operator=(const RemoteLine&) = delete;

  bool hasWorker() const { return _ws_thread.joinable(); }
  // _createWSThread: clears the stop flag, makes the loop and starts the thread. Throws when the
  // thread cannot be started (the worker is then stopped again).
  void _createWSThread();
  // _stopWSThread: sets the stop flag, waits for the thread to end, forgets it. A queued request
  // goes out before the connection is closed; a pending connection attempt is abandoned.
  void _stopWSThread();
  // A bridge connection exists (the worker's _soc).
  bool connected() const { return _soc.load(); }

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

  const std::string& device() const { return _device; }
  const std::string& host() const { return _host; }

  // ---- The worker's side: called on the worker thread only ----
  // Sets or clears _soc and wakes whoever waits on the connection or its data.
  void setConnected(bool on);
  // The caller's thread asked the worker to stop (_stop_flag).
  bool stopRequested() const { return _stop_flag.load(); }
  // Input bytes the bridge reported, for takeInput.
  void pushInput(Bytes bytes) { _input_buff.push(std::move(bytes)); }
  // A response for the request exchange.
  void pushResponse(nlohmann::json response);
  // The next queued request text, if there is one; never waits.
  std::optional<std::string> nextRequest();

 private:
  void _ws_loop();

  const std::string _device;
  const std::string _host;

  LockedQueue<std::uint8_t> _input_buff;
  LockedQueue<std::string> _request_buff;
  LockedQueue<nlohmann::json> _resp_buff;

  std::atomic<bool> _soc{false};        // written by the worker only
  std::atomic<bool> _stop_flag{false};  // written by the caller's thread only
  std::mutex _soc_mutex;
  std::condition_variable _soc_changed;

  std::unique_ptr<boost::asio::io_context> _event_loop;
  std::unique_ptr<bridge::WorkerTasks> _tasks;
  std::thread _ws_thread;
};

// The line of the device on the bridge at host (port_remote.cpp): what Port runs a remote name
// over. Connects nothing until it is opened.
std::unique_ptr<SerialLine> makeBridgeLine(std::string device, std::string host, const LineSettings& settings);

}  // namespace kvo
