// The caller's side of a bridge client: starting and stopping the worker, the request exchange and
// the input buffer. Waits sleep on condition variables, so a connection, a response or input bytes
// are seen the moment the worker has them.
#include "common/kvo_bridge/client.hpp"

#include <chrono>
#include <exception>
#include <stdexcept>

#include <boost/asio/post.hpp>

#include "common/kvo_aux.hpp"
#include "common/kvo_bridge/log_text.hpp"
#include "common/kvo_bridge/worker.hpp"
#include "common/kvo_platform.hpp"

namespace kvo::bridge {

BridgeClient::BridgeClient(std::string device, std::string host) : ClientQueues(std::move(device), std::move(host)) {}

BridgeClient::~BridgeClient() {
  try {
    _stopWSThread();
  } catch (...) {
    // A join that fails leaves nothing to do at destruction.
  }
}

void BridgeClient::_createWSThread() {
  _stop_flag = false;
  _event_loop = std::make_unique<boost::asio::io_context>(1);
  _tasks = std::make_unique<WorkerTasks>(*this, *_event_loop);
  // The user's interrupt is the main thread's: it is kept away from the worker.
  try {
    platform::startWithoutStopRequests([this] { _ws_thread = std::thread([this] { _ws_loop(); }); });
  } catch (...) {
    _tasks.reset();
    _event_loop.reset();
    throw;
  }
  kvoLogInfo("Started thread for ({} {})", _device, hostForLog(_host));
}

void BridgeClient::_stopWSThread() {
  if (!_ws_thread.joinable()) return;
  _stop_flag = true;
  boost::asio::post(*_event_loop, [tasks = _tasks.get()] { tasks->stop(); });
  _ws_thread.join();
  _tasks.reset();
  _event_loop.reset();
  _soc = false;
}

void BridgeClient::_ws_loop() {
  _tasks->start();
  while (true) {
    try {
      _event_loop->run();
      break;
    } catch (const std::exception& e) {
      // A task's handler failed outside its own failure handling; the loop goes on for the other.
      kvoLogError("_ws_loop ({}, {}):{}", _device, hostForLog(_host), e.what());
    }
  }
  kvoLogInfo("loop completed ({}, {})", _device, hostForLog(_host));
}

BridgeClient::Answer BridgeClient::send_ws_request(const std::string& request, double respTimeout) {
  {
    std::unique_lock guard(_soc_mutex);
    const auto wait = std::chrono::duration<double>(CONNECT_WAIT);
    if (!_soc_changed.wait_for(guard, wait, [this] { return _soc.load(); })) return {};
  }
  try {
    _resp_buff.clear();
    // A request left from an exchange that gave up before its connection sent it would go out
    // ahead of this one, and its answer would be taken for this one's.
    _request_buff.clear();
    kvoLogInfo("sending request:{}", request);
    kvoHopMark(Hop::RequestQueued);
    _request_buff.push({request});
    if (_event_loop) boost::asio::post(*_event_loop, [tasks = _tasks.get()] { tasks->wake(); });
    auto taken = _resp_buff.pop(1, respTimeout, [this] { return !_soc.load(); });
    if (!taken) {
      kvoLogError("NO response for request:{} (Timeout:{:3.2f})", request, respTimeout);
      return {};
    }
    kvoHopMark(Hop::CallerResponse);
    nlohmann::json& response = taken->front();
    const auto done = response.find("done");
    if (done == response.end()) throw std::runtime_error("response without \"done\"");
    if (!done->is_boolean()) throw std::runtime_error("response whose \"done\" is not true or false");
    Answer answer;
    answer.done = done->get<bool>();
    // A refusal may say why; the bridge's text is shown, never obeyed.
    if (const auto error = response.find("error"); !answer.done && error != response.end() && error->is_string()) {
      kvoLogError("send_ws_request ({}, {}):refused by the bridge: {}", _device, hostForLog(_host),
                  escapedForLog(error->get_ref<const std::string&>()));
    }
    answer.response = std::move(response);
    return answer;
  } catch (const std::exception& e) {
    kvoLogError("send_ws_request ({}, {}):{}", _device, hostForLog(_host), e.what());
    return {};
  }
}

std::optional<Bytes> BridgeClient::takeInput(std::size_t n, double timeout) {
  auto taken = _input_buff.pop(n, timeout, [this] { return !_soc.load(); });
  if (taken) kvoHopMark(Hop::CallerInput);
  return taken;
}

std::size_t BridgeClient::inputSize() { return _input_buff.size(); }

}  // namespace kvo::bridge
