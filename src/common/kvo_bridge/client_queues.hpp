// What a bridge client's caller thread and its worker share: the three queues (input bytes,
// requests, responses), the connection flag and the stop flag. The worker's tasks see only this
// part of the client (worker.hpp); the caller's side is BridgeClient (client.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/kvo_aux/buffers.hpp"
#include "common/kvo_aux/bytes.hpp"

namespace kvo::bridge {

class ClientQueues {
 public:
  // Time the request exchange waits for the worker's connection, in seconds.
  static constexpr double CONNECT_WAIT = 3.0;

  ClientQueues(std::string device, std::string host) : _device(std::move(device)), _host(std::move(host)) {}
  ClientQueues(const ClientQueues&) = delete;
  ClientQueues& operator=(const ClientQueues&) = delete;

  // A bridge connection exists (the worker's _soc).
  bool connected() const { return _soc.load(); }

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

 protected:
  ~ClientQueues() = default;

  const std::string _device;
  const std::string _host;

  LockedQueue<std::uint8_t> _input_buff;
  LockedQueue<std::string> _request_buff;
  LockedQueue<nlohmann::json> _resp_buff;

  std::atomic<bool> _soc{false};        // written by the worker only
  std::atomic<bool> _stop_flag{false};  // written by the caller's thread only
  std::mutex _soc_mutex;
  std::condition_variable _soc_changed;
};

}  // namespace kvo::bridge
