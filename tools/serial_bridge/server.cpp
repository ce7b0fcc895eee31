// The listener, the registry of opened devices, the devices the bridge serves and the checks of
// the door (origin and access secret).
#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>

#include "bridge_server.hpp"
#include "common/kvo_platform/serial_line.hpp"

namespace kvo::bridge {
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
    : _ioc(ioc),
      _options(std::move(options)),
      _tls(std::move(tls)),
      _acceptor(ioc),
      _acceptPause(ioc),
      _recordsTimer(ioc) {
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
  _recordsTimer.cancel();
  writeRecordsLeftOut();
}

void BridgeServer::track(const std::shared_ptr<Session>& session) { _sessions[session.get()] = session; }

std::size_t BridgeServer::admitted() const {
  std::size_t n = 0;
  for (const auto& [raw, weak] : _sessions) {
    if (const auto session = weak.lock()) n += sessionAdmitted(*session);
  }
  return n;
}

std::string doorPeer(const boost::asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return "[" + boost::asio::ip::address_v6(bytes).to_string() + "]/64";
}

std::optional<std::size_t> doorEviction(std::vector<DoorPlace>& places,
                                        const std::function<DoorProgress(std::size_t)>& lookAgain,
                                        std::size_t totalMax, std::size_t perPeerMax) {
  if (places.empty()) return std::nullopt;
  const std::size_t newcomer = places.size() - 1;
  const std::string_view peer = places[newcomer].peer;
  const auto fromPeer = static_cast<std::size_t>(
      std::count_if(places.begin(), places.end() - 1, [&](const DoorPlace& place) { return place.peer == peer; }));
  const bool peerFull = fromPeer >= perPeerMax;
  if (!peerFull && newcomer < totalMax) return std::nullopt;
  const auto candidate = [&](std::size_t i) { return !peerFull || places[i].peer == peer; };
  // Nothing is less far than a connection still without a byte: the oldest one goes. Those
  // recorded so are looked at again first, as their bytes may be waiting unread.
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (!candidate(i) || places[i].progress != DoorProgress::Connected) continue;
    places[i].progress = lookAgain(i);
    if (places[i].progress == DoorProgress::Connected) return i;
  }
  std::optional<std::size_t> least;
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (candidate(i) && (!least || places[i].progress < places[*least].progress)) least = i;
  }
  return least;
}

bool BridgeServer::admitToDoor(const std::shared_ptr<Session>& session, const std::string& peer) {
  // Those that passed or left the door no longer count.
  std::erase_if(_door, [](const AtTheDoor& entry) {
    const auto waiting = entry.session.lock();
    return !waiting || !sessionAtTheDoor(*waiting);
  });
  _door.push_back({peer, session});
  std::vector<std::shared_ptr<Session>> waiting;
  std::vector<DoorPlace> places;
  waiting.reserve(_door.size());
  places.reserve(_door.size());
  for (const auto& entry : _door) {
    waiting.push_back(entry.session.lock());
    places.push_back({entry.peer, sessionDoorProgress(*waiting.back(), false)});
  }
  const auto victim = doorEviction(places, [&](std::size_t i) { return sessionDoorProgress(*waiting[i], true); });
  if (!victim) return true;
  _door.erase(_door.begin() + static_cast<std::ptrdiff_t>(*victim));
  if (waiting[*victim] == session) {
    dropSession(*session, "no room at the door: the connections waiting there got further in their handshake");
    return false;
  }
  dropSession(*waiting[*victim], "dropped for a newer connection: too many connections in their handshake");
  return true;
}

void BridgeServer::logSummarised(int level, const std::string& peer, const std::string& kind,
                                 const std::string& text) {
  if (!kvoLogEnabled(level)) return;
  const auto now = std::chrono::steady_clock::now();
  constexpr auto SECOND = std::chrono::seconds(1);
  const auto found = _summaries.find({peer, kind});
  if (found != _summaries.end() && now - found->second.last < SECOND) {
    ++found->second.leftOut;
    return;
  }
  // Many peers, each within its own share, must not flood the log either.
  if (now - _recordsSince >= SECOND) {
    writeRecordsLeftOut();
    _recordsSince = now;
    _recordsWritten = 0;
  }
  if (_recordsWritten >= DOOR_RECORDS_PER_SECOND) {
    if (_recordsLeftOut++ == 0) {
      _recordsTimer.expires_at(_recordsSince + SECOND);
      _recordsTimer.async_wait([this](ErrorCode ec) {
        if (!ec) writeRecordsLeftOut();
      });
    }
    return;
  }
  ++_recordsWritten;
  const std::size_t alike = found != _summaries.end() ? found->second.leftOut : 0;
  if (alike) {
    kvoLog(level, "{} ({} more like it from {} since the last such record)", text, alike, peer);
  } else {
    kvoLog(level, "{}", text);
  }
  _summaries[{peer, kind}] = {now, 0};
  // Peers long gone are forgotten, so the table stays as small as the set of active peers.
  if (_summaries.size() > 1024) {
    std::erase_if(_summaries, [&](const auto& entry) { return now - entry.second.last > SECOND; });
  }
}

void BridgeServer::writeRecordsLeftOut() {
  if (_recordsLeftOut == 0) return;
  kvoLogWarning("left out {} more records of connections at the door: at most {} a second are written, of all "
                "peers together",
                _recordsLeftOut, DOOR_RECORDS_PER_SECOND);
  _recordsLeftOut = 0;
}

PortListing BridgeServer::listing() const {
  PortListing known = _options.systemPorts ? platform::serialPorts() : PortListing{};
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

}  // namespace kvo::bridge
