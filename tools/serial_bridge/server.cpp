// The listener, the registry of opened devices and the port listing the info answer carries.
#include <boost/asio/ip/address.hpp>

#include "bridge_server.hpp"

namespace kvo::serial_bridge {
namespace {

using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

}  // namespace

BridgeServer::BridgeServer(boost::asio::io_context& ioc, BridgeOptions options)
    : _ioc(ioc), _options(std::move(options)), _acceptor(ioc) {
  const tcp::endpoint endpoint(boost::asio::ip::make_address(_options.listen), _options.port);
  _acceptor.open(endpoint.protocol());
  _acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  _acceptor.bind(endpoint);
  _acceptor.listen();
}

void BridgeServer::start() { acceptNext(); }

void BridgeServer::acceptNext() {
  _acceptor.async_accept([this](ErrorCode ec, tcp::socket socket) {
    if (_stopped) return;
    if (!ec) {
      startSession(*this, std::move(socket));
    } else if (ec != boost::asio::error::operation_aborted) {
      kvoLogError("accept: {}", ec.message());  // out of descriptors: the next client may have better luck
    }
    acceptNext();
  });
}

void BridgeServer::stop() {
  _stopped = true;
  ErrorCode ignored;
  _acceptor.close(ignored);
  // A copy: each drop removes its session from the map.
  const auto sessions = _sessions;
  for (const auto& [raw, weak] : sessions) {
    if (auto session = weak.lock()) dropSession(*session);
  }
  for (const auto& [name, device] : _devices) device->close();
  _devices.clear();
}

void BridgeServer::track(const std::shared_ptr<Session>& session) { _sessions[session.get()] = session; }

PortListing BridgeServer::listing() const {
  PortListing ports = _options.systemPorts ? Port::portList() : PortListing{};
  ports.insert(ports.end(), _options.records.begin(), _options.records.end());
  return ports;
}

std::shared_ptr<Device> BridgeServer::device(const std::string& name) const {
  const auto it = _devices.find(name);
  return it == _devices.end() ? nullptr : it->second;
}

void BridgeServer::releaseDevice(const std::string& name) { _devices.erase(name); }

}  // namespace kvo::serial_bridge
