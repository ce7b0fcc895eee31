// The listener, the registry of opened devices, the devices the bridge serves and the checks of
// the door (origin and access secret).
#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "bridge_server.hpp"

namespace kvo::serial_bridge {
namespace {

using boost::asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// The accept back-off, in milliseconds: doubles from the first to the last.
constexpr int ACCEPT_PAUSE_FIRST_MS = 100;
constexpr int ACCEPT_PAUSE_LAST_MS = 2000;

// The canonical path of a file (symbolic links followed), or nothing when it does not exist.
std::optional<std::string> canonical(const std::string& name) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(name.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::vector<tcp::endpoint> listenEndpoints(const std::string& host, unsigned short port, ErrorCode& ec) {
  std::vector<tcp::endpoint> endpoints;
  if (const auto address = boost::asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(address, port);
    return endpoints;
  }
  boost::asio::io_context ioc;
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive, ec);
  if (ec) return {};
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) ec = boost::asio::error::host_not_found;
  return endpoints;
}

BridgeServer::BridgeServer(boost::asio::io_context& ioc, BridgeOptions options,
                           std::shared_ptr<boost::asio::ssl::context> tls)
    : _ioc(ioc), _options(std::move(options)), _tls(std::move(tls)), _acceptor(ioc), _acceptPause(ioc) {
  ErrorCode ec;
  const auto endpoints = listenEndpoints(_options.listen, _options.port, ec);
  if (ec) throw boost::system::system_error(ec);
  const tcp::endpoint endpoint = endpoints.front();
  _acceptor.open(endpoint.protocol());
  _acceptor.set_option(boost::asio::socket_base::reuse_address(true));
  _acceptor.bind(endpoint);
  _acceptor.listen();
}

void BridgeServer::start() { acceptNext(); }

void BridgeServer::acceptNext() {
  _acceptor.async_accept([this](ErrorCode ec, tcp::socket socket) {
    if (_stopped || ec == boost::asio::error::operation_aborted) return;
    if (!ec) {
      _acceptDelayMs = 0;
      startSession(*this, std::move(socket));
      return acceptNext();
    }
    // Out of descriptors, most likely: retrying at once would spin and flood the log.
    _acceptDelayMs = _acceptDelayMs ? std::min(2 * _acceptDelayMs, ACCEPT_PAUSE_LAST_MS) : ACCEPT_PAUSE_FIRST_MS;
    kvoLogError("accept: {}; next try in {} ms", ec.message(), _acceptDelayMs);
    _acceptPause.expires_after(std::chrono::milliseconds(_acceptDelayMs));
    _acceptPause.async_wait([this](ErrorCode waited) {
      if (!waited && !_stopped) acceptNext();
    });
  });
}

void BridgeServer::stop() {
  _stopped = true;
  ErrorCode ignored;
  _acceptor.close(ignored);
  _acceptPause.cancel();
  // A copy: each drop removes its session from the map.
  const auto sessions = _sessions;
  for (const auto& [raw, weak] : sessions) {
    if (auto session = weak.lock()) dropSession(*session);
  }
  for (const auto& [path, device] : _devices) device->close();
  _devices.clear();
}

void BridgeServer::track(const std::shared_ptr<Session>& session) { _sessions[session.get()] = session; }

std::size_t BridgeServer::admitted() const {
  std::size_t n = 0;
  for (const auto& [raw, weak] : _sessions) {
    if (const auto session = weak.lock()) n += sessionAdmitted(*session);
  }
  return n;
}

void BridgeServer::admitToDoor(const std::shared_ptr<Session>& session, const std::string& address) {
  // Those that passed or left the door no longer count.
  std::erase_if(_door, [](const AtTheDoor& entry) {
    const auto waiting = entry.session.lock();
    return !waiting || !sessionAtTheDoor(*waiting);
  });
  const auto fromPeer = std::count_if(_door.begin(), _door.end(), [&](const AtTheDoor& e) { return e.address == address; });
  std::shared_ptr<Session> dropped;
  if (static_cast<std::size_t>(fromPeer) >= HANDSHAKES_PER_PEER_MAX) {
    const auto oldest = std::find_if(_door.begin(), _door.end(), [&](const AtTheDoor& e) { return e.address == address; });
    dropped = oldest->session.lock();
    _door.erase(oldest);
  } else if (_door.size() >= HANDSHAKES_MAX) {
    dropped = _door.front().session.lock();
    _door.pop_front();
  }
  _door.push_back({address, session});
  if (dropped) dropSession(*dropped, "dropped for a newer connection: too many connections in their handshake");
}

void BridgeServer::logSummarised(int level, const std::string& address, const std::string& kind,
                                 const std::string& text) {
  if (!kvoLogEnabled(level)) return;
  const auto now = std::chrono::steady_clock::now();
  auto [it, first] = _summaries.try_emplace({address, kind});
  Summary& summary = it->second;
  if (!first && now - summary.last < std::chrono::seconds(1)) {
    ++summary.leftOut;
    return;
  }
  if (summary.leftOut) {
    kvoLog(level, "{} ({} more like it from {} since the last such record)", text, summary.leftOut, address);
  } else {
    kvoLog(level, "{}", text);
  }
  summary = {now, 0};
  // Peers long gone are forgotten, so the table stays as small as the set of active peers.
  if (_summaries.size() > 1024) {
    std::erase_if(_summaries, [&](const auto& entry) { return now - entry.second.last > std::chrono::seconds(1); });
  }
}

PortListing BridgeServer::listing() const {
  PortListing known = _options.systemPorts ? Port::portList() : PortListing{};
  known.insert(known.end(), _options.records.begin(), _options.records.end());
  if (_options.devices.empty()) return known;
  // With --device the bridge serves exactly those: each is listed under the name it was given,
  // with the USB data of the port it leads to when that port is known, and nothing else is.
  PortListing served;
  for (const auto& device : _options.devices) {
    const auto path = canonical(device);
    const auto same = std::find_if(known.begin(), known.end(), [&](const PortRecord& port) {
      return port.name == device || (path && canonical(port.name) == path);
    });
    PortRecord record = same != known.end() ? *same : PortRecord{device, 0, 0, "-", ""};
    record.name = device;
    served.push_back(std::move(record));
  }
  return served;
}

ServedPath BridgeServer::servedPath(const std::string& name) const {
  std::vector<std::string> served = _options.devices;
  if (served.empty()) {
    for (const auto& port : listing()) served.push_back(port.name);
  }
  const auto wanted = canonical(name);
  bool listed = false;
  for (const auto& candidate : served) {
    listed = listed || candidate == name;
    if (wanted && canonical(candidate) == wanted) return {wanted, ""};
  }
  // Whether an unserved path exists is nobody's business: both are told the same.
  if (listed) return {std::nullopt, "no such device"};
  return {std::nullopt, "not a device this bridge serves"};
}

bool BridgeServer::originAllowed(std::string_view origin) const {
  for (const auto& allowed : _options.allowOrigins) {
    if (allowed == origin) return true;
  }
  return false;
}

bool BridgeServer::secretAccepted(std::string_view target) const {
  // Never served without a secret: a server made without one lets nobody in.
  if (_options.secret.empty() || !target.starts_with('/')) return false;
  return secretMatches(target.substr(1), _options.secret);
}

std::shared_ptr<Device> BridgeServer::device(const std::string& path) const {
  const auto it = _devices.find(path);
  return it == _devices.end() ? nullptr : it->second;
}

bool secretMatches(std::string_view given, std::string_view secret) {
  unsigned diff = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    const auto g = static_cast<unsigned char>(i < given.size() ? given[i] : 0);
    diff |= g ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0;
}

}  // namespace kvo::serial_bridge
