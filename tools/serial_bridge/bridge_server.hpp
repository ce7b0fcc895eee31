// kvo_serial_bridge: the serial bridge service. A WebSocket server that opens this host's serial
// devices for its clients, writes what they send, reports what the devices receive and lists the
// devices, speaking the bridge protocol of common/kvo_serialport/bridge_protocol.hpp. Everything
// runs on one event loop: no locks.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>

#include "common/kvo_serialport.hpp"
#include "common/kvo_serialport/bridge_protocol.hpp"

namespace kvo::serial_bridge {

struct BridgeOptions {
  std::string listen = "127.0.0.1";  // address to listen on
  unsigned short port = 8765;        // 0: any free port
  PortListing records;               // port records told on the command line
  bool systemPorts = true;           // list this host's enumerated ports too
  int logLevel = LOG_ERROR;
  std::size_t maxMessage = bridge::BRIDGE_MESSAGE_MAX;
  // For tests of the port's failure handling.
  bool omitDone = false;    // responses without "done"
  int dropAfterWrites = 0;  // n > 0: a client's n-th write request drops its connection unanswered
  int answerDelayMs = 0;    // every response held back this long
  int notJsonAtWrite = 0;   // n > 0: a client's n-th write request is answered with a text that is no JSON
  int hugeAtWrite = 0;      // n > 0: ... with a 2 MiB message
};

// Help (exit status 0) or a usage error (2) ends the run; otherwise the options.
struct ParsedOptions {
  std::optional<BridgeOptions> options;
  int exitCode = 0;
  std::string out, err;
};
ParsedOptions parseBridgeOptions(const std::vector<std::string>& args);

class Session;

// One opened serial device, owned by the session that opened it.
class Device : public std::enable_shared_from_this<Device> {
 public:
  Device(boost::asio::io_context& ioc, std::string name);
  // Opens at the speed and parity; false with the reason in why.
  bool open(int baudrate, bool evenParity, std::string& why);
  // Starts reporting received bytes to owner.
  void startReading(std::weak_ptr<Session> owner);
  // Writes all bytes; done(ok) afterwards. Writes are passed on one after the other.
  void write(Bytes bytes, std::function<void(bool)> done);
  void close();
  const std::string& name() const { return _name; }
  std::weak_ptr<Session> owner() const { return _owner; }

 private:
  void readNext();
  void writeNext();

  std::string _name;
  boost::asio::serial_port _port;
  std::weak_ptr<Session> _owner;
  std::uint8_t _chunk[4096];
  struct PendingWrite {
    Bytes bytes;
    std::function<void(bool)> done;
  };
  std::deque<PendingWrite> _writes;
  bool _writing = false;
};

class BridgeServer {
 public:
  // Binds and listens; throws boost::system::system_error when the address cannot be had.
  BridgeServer(boost::asio::io_context& ioc, BridgeOptions options);
  boost::asio::ip::tcp::endpoint endpoint() const { return _acceptor.local_endpoint(); }
  void start();
  // Ends every connection and closes every device.
  void stop();

  // For the sessions.
  const BridgeOptions& options() const { return _options; }
  PortListing listing() const;
  // The device held under name, or nothing.
  std::shared_ptr<Device> device(const std::string& name) const;
  void holdDevice(const std::shared_ptr<Device>& device) { _devices[device->name()] = device; }
  void releaseDevice(const std::string& name);
  void track(const std::shared_ptr<Session>& session);
  void forget(Session* session) { _sessions.erase(session); }
  boost::asio::io_context& io() { return _ioc; }

 private:
  void acceptNext();

  boost::asio::io_context& _ioc;
  BridgeOptions _options;
  boost::asio::ip::tcp::acceptor _acceptor;
  std::map<std::string, std::shared_ptr<Device>> _devices;
  std::map<Session*, std::weak_ptr<Session>> _sessions;
  bool _stopped = false;
};

// Starts a session on an accepted connection.
void startSession(BridgeServer& server, boost::asio::ip::tcp::socket socket);
// Ends a session at once (server stop).
void dropSession(Session& session);
// Reports bytes a device received to its session.
void reportInput(Session& session, const std::string& device, ByteView bytes);

}  // namespace kvo::serial_bridge
