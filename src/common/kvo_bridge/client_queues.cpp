// The worker's side of the queues it shares with the caller's thread.
#include "common/kvo_bridge/client_queues.hpp"

#include <utility>
#include <vector>

namespace kvo::bridge {

void ClientQueues::setConnected(bool on) {
  {
    std::lock_guard guard(_soc_mutex);
    _soc = on;
  }
  _soc_changed.notify_all();
  if (!on) {
    // Takes that wait for the connection's data give up now.
    _input_buff.wakeWaiters();
    _resp_buff.wakeWaiters();
  }
}

void ClientQueues::pushResponse(nlohmann::json response) {
  std::vector<nlohmann::json> item;
  item.push_back(std::move(response));
  _resp_buff.push(std::move(item));
}

std::optional<std::string> ClientQueues::nextRequest() {
  auto item = _request_buff.tryPop();
  if (!item) return std::nullopt;
  return std::move(item->front());
}

}  // namespace kvo::bridge
