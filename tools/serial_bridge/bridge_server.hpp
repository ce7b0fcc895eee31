// kvo_serial_bridge: the serial bridge service. A WebSocket server that opens this host's serial
// devices for its clients, writes what they send, reports what the devices receive and lists the
// devices, speaking the bridge protocol of common/kvo_bridge/protocol.hpp. Everything
// runs on one event loop: no locks.
//
// What it trusts: nothing a client sends. A client reaches only the devices the bridge serves (the
// listed ports, or those named with --device), checked on the canonical path before anything is
// opened; the handshake is refused when it comes from a web page (an Origin header not allowed)
// or lacks the access secret; every queue is bounded, and a message must arrive whole in time.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "command_line.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_bridge/protocol.hpp"
#include "common/kvo_bridge/ws_stream.hpp"
#include "fault_plan.hpp"

namespace kvo::bridge {

// Bounds of one client's queues, in bytes or messages.
inline constexpr std::size_t OUTBOX_HIGH = 1 << 20;         // stop reading the client and its devices above this
inline constexpr std::size_t OUTBOX_LOW = 256 * 1024;       // ... and read again below this
inline constexpr std::size_t ANSWERS_MAX = 64;              // requests waiting for their answer
inline constexpr std::size_t DEVICE_QUEUE_MAX = 256 * 1024;  // bytes waiting to be written to one device
// Connections that have not finished their opening handshake: at most this many in all and from
// one peer (an IPv4 address, an IPv6 /64). A new one beyond either makes room by dropping the one
// that got least far (doorEviction), so idle sockets never push out a client that is getting on
// with its handshake.
inline constexpr std::size_t HANDSHAKES_MAX = 64;
inline constexpr std::size_t HANDSHAKES_PER_PEER_MAX = 4;
// Records of the door (refusals, connections ended in their handshake) written in one second, of
// all peers together; those left out are counted in one summary line.
inline constexpr std::size_t DOOR_RECORDS_PER_SECOND = 20;
// Time from the connection (and its TLS handshake) to the whole HTTP request, and for a TLS
// handshake itself.
inline constexpr int REQUEST_LIMIT_MS = 2000;
inline constexpr int HANDSHAKE_LIMIT_MS = 5000;

struct BridgeOptions {
  std::string listen = "127.0.0.1";  // address or host name to listen on
  unsigned short port = 8765;        // 0: any free port
  PortListing records;               // port records told on the command line
  bool systemPorts = true;           // list this host's enumerated ports too
  std::vector<std::string> devices;  // when not empty: serve exactly these, instead of the listed ports
  std::vector<std::string> allowOrigins;  // Origin header values whose handshake is accepted
  std::string tokenFile;             // file holding the access secret; empty: the one in stateDir
  std::string stateDir;              // where the bridge keeps what it makes; empty: the default
  std::string secret;                // the access secret every handshake must give
  std::string secretPath;            // the file it came from, for the log
  std::string secretMade;            // when the bridge made it: a record saying so
  bool tls = false;                  // speak TLS (wss://)
  std::string tlsCert, tlsKey;       // PEM files; both empty: the pair made in stateDir
  bool insecurePlainText = false;    // plain text allowed on an address that is not loopback
  int maxClients = 8;                // WebSocket sessions at once
  int messageLimitMs = 10000;        // a message must arrive whole within this time
  int logLevel = LOG_INFO;
  std::size_t maxMessage = bridge::BRIDGE_MESSAGE_MAX;
  FaultPlan faults;  // for tests of the clients' failure handling
};

// Help (exit status 0) or a usage error (2) ends the run; otherwise the options.
using ParsedOptions = tools::ParsedCommandLine<BridgeOptions>;
ParsedOptions parseBridgeOptions(const std::vector<std::string>& args);

// An access secret and where it came from; nothing, with why, when it cannot be had.
struct SecretSource {
  std::optional<std::string> secret;
  std::string path;
  std::string why;
  std::string made;  // when the bridge made it: says so, where and for whom
};
// The secret held in path: the file's first line without its line end. Refused when the file
// belongs to another user than the bridge's (effective) or root, is a symbolic link, can be
// changed by anyone but its owner, read by others (its group may: the users of serial devices,
// or the service's credentials with an access list), or the secret is not 16 to 256 of letters,
// digits and "-._~".
SecretSource readSecret(const std::string& path);
// The secret the bridge requires, the first of: --token-file, the service manager's credential
// "token" ($CREDENTIALS_DIRECTORY), the "token" file in the state directory; that file is made at
// the first start, readable by the dialout group.
SecretSource findSecret(const BridgeOptions& options);
// $STATE_DIRECTORY (the service manager's), else the user's state directory + /kvo-serial-bridge.
std::optional<std::string> defaultStateDirectory();
// Makes the directory (and its parents, writable by their owner only) when missing; the reason
// when that fails, or when the directory belongs to another user than the bridge's or root or
// group or others may write to it (they could plant the token or the TLS key).
std::string prepareStateDirectory(const std::string& directory);

// The addresses host (an address or a name) stands for, to listen on at port; nothing, with the
// system's reason in ec, when it stands for none.
std::vector<boost::asio::ip::tcp::endpoint> listenEndpoints(const std::string& host, unsigned short port,
                                                             boost::system::error_code& ec);

// TLS on the bridge (tls_files.cpp). The paths of the pair the bridge makes in its state dir.
std::string stateCertPath(const std::string& stateDir);
std::string stateKeyPath(const std::string& stateDir);
// Makes a self-signed pair in dir for hostName (EC P-256, SHA-256, valid 10 years; names:
// hostName, localhost, 127.0.0.1, ::1): tls-key.pem (0600) and tls-cert.pem (0644). Made when
// neither exists, kept when both do; false with the reason in why when only one exists or a step
// fails.
bool ensureSelfSignedPair(const std::string& dir, const std::string& hostName, std::string& why);
// The server's TLS context from a certificate (chain) and key in PEM files, with the
// certificate's fingerprint ("SHA256:AA:..."); nothing with one sentence in why. Both files must
// be the bridge's user's or root's, named directly (no symbolic link) and changeable by their
// owner only; others may not read the key. The context speaks bridge::useBridgeSuites' TLS.
struct ServerTls {
  std::shared_ptr<boost::asio::ssl::context> context;
  std::string fingerprint;
};
std::optional<ServerTls> loadServerTls(const std::string& certFile, const std::string& keyFile, std::string& why);

// True when given equals secret; the time taken depends on the secret's length only.
bool secretMatches(std::string_view given, std::string_view secret);

// ---- The door --------------------------------------------------------------------------------

// How far a connection at the door got, in order: when the door is full, the least far goes.
enum class DoorProgress : std::uint8_t {
  Connected,     // no byte came yet
  TlsHandshake,  // bytes of its TLS handshake came
  Request,       // TLS is up (or the bridge speaks plain text) and its request's bytes come
};

// The peer a connection counts for at the door: an IPv4 address as it is ("192.0.2.7", an IPv6
// form of one included), an IPv6 address by its /64 ("[2001:db8:1:2::]/64"), where one host
// may have any number of addresses.
std::string doorPeer(const boost::asio::ip::address& address);

struct DoorPlace {
  std::string_view peer;  // doorPeer of the connection
  DoorProgress progress;  // as last recorded
};
// The connection to drop so that a new one can wait at the door, or nothing when there is room.
// places: the connections at the door in the order they came, the new one last. When the new
// one's peer has perPeerMax places already (or, failing that, the door has totalMax), the least
// progressed of that peer's places (or of all) is dropped, the oldest among equals; the new one
// itself when all the others got further. lookAgain(i) gives place i's progress now, for a place
// recorded as Connected whose bytes may have come since: it is asked only as needed, oldest
// first, and its answer is kept in places.
std::optional<std::size_t> doorEviction(std::vector<DoorPlace>& places,
                                        const std::function<DoorProgress(std::size_t)>& lookAgain,
                                        std::size_t totalMax = HANDSHAKES_MAX,
                                        std::size_t perPeerMax = HANDSHAKES_PER_PEER_MAX);

class Session;

// One opened serial device, owned by the session that opened it.
class Device : public std::enable_shared_from_this<Device> {
 public:
  // path: the canonical path (checked to be served); name: as the client called it.
  Device(boost::asio::io_context& ioc, std::string path, std::string name);
  ~Device();
  // Opens at the speed and parity; false with the reason in why. Refuses a speed this system
  // cannot set, what is not a terminal and any session's controlling terminal, before any setting
  // or I/O; keeps the line settings to restore at close. beforeLock runs once those checks passed,
  // just before the device is locked and set up: a client taking the device over frees it there.
  bool open(int baudrate, bool evenParity, std::string& why, const std::function<void()>& beforeLock = {});
  // Starts reporting received bytes to owner.
  void startReading(std::weak_ptr<Session> owner);
  // Reads again after the owner held the input back.
  void resumeInput();
  // Queues bytes to write; done(ok) once written. False, nothing queued, when the bytes waiting
  // would pass DEVICE_QUEUE_MAX. A write that fails tells the owner that the device failed.
  bool write(Bytes bytes, std::function<void(bool)> done);
  // Restores the line settings and closes; pending reads and writes end as aborted.
  void close();
  const std::string& path() const { return _path; }
  const std::string& name() const { return _name; }
  std::weak_ptr<Session> owner() const { return _owner; }

 private:
  struct SavedLine;
  void readNext();
  void writeNext();
  void written(boost::system::error_code ec);
  void failed(const std::string& what);

  std::string _path, _name;
  boost::asio::serial_port _port;
  std::unique_ptr<SavedLine> _saved;
  std::weak_ptr<Session> _owner;
  std::uint8_t _chunk[4096];
  struct PendingWrite {
    Bytes bytes;
    std::function<void(bool)> done;
  };
  std::deque<PendingWrite> _writes;
  std::size_t _queued = 0;
  bool _writing = false;
  bool _reading = false;
  bool _held = false;  // input held back by the owner
  bool _closed = false;
};

// Where an open request leads: the canonical path of a served device, or why not.
struct ServedPath {
  std::optional<std::string> path;
  std::string why;
};

class BridgeServer {
 public:
  // Binds the first address options.listen stands for and listens; throws
  // boost::system::system_error when the address cannot be had. Sessions speak TLS with tls set.
  BridgeServer(boost::asio::io_context& ioc, BridgeOptions options,
               std::shared_ptr<boost::asio::ssl::context> tls = nullptr);
  boost::asio::ip::tcp::endpoint endpoint() const { return _acceptor.local_endpoint(); }
  void start();
  // Ends every connection and closes every device.
  void stop();

  // For the sessions.
  const BridgeOptions& options() const { return _options; }
  // The TLS every session speaks, or nothing for plain text.
  std::shared_ptr<boost::asio::ssl::context> tlsContext() const { return _tls; }
  PortListing listing() const;
  // The served device that name leads to now (a symbolic link is followed at each call).
  ServedPath servedPath(const std::string& name) const;
  bool originAllowed(std::string_view origin) const;
  bool secretAccepted(std::string_view target) const;
  // The device open at a canonical path, or nothing.
  std::shared_ptr<Device> device(const std::string& path) const;
  void holdDevice(const std::shared_ptr<Device>& device) { _devices[device->path()] = device; }
  void releaseDevice(const std::string& path) { _devices.erase(path); }
  void track(const std::shared_ptr<Session>& session);
  void forget(Session* session) { _sessions.erase(session); }
  // Sessions past their handshake.
  std::size_t admitted() const;
  // A new connection at the door, from peer (doorPeer): when the peer's or the door's limit is
  // reached, the connection doorEviction chooses is dropped. False when that is the new one.
  bool admitToDoor(const std::shared_ptr<Session>& session, const std::string& peer);
  // A record that a peer may cause again and again (refusals, connections ended at the door):
  // written at most once a second per peer and kind, the next one saying how many were left out,
  // and at most DOOR_RECORDS_PER_SECOND a second of all peers together, a summary line at the end
  // of the second saying how many were left out.
  void logSummarised(int level, const std::string& peer, const std::string& kind, const std::string& text);
  boost::asio::io_context& io() { return _ioc; }

 private:
  void acceptNext();
  // The summary line of the door's records left out for all peers together, if any were.
  void writeRecordsLeftOut();

  boost::asio::io_context& _ioc;
  BridgeOptions _options;
  std::shared_ptr<boost::asio::ssl::context> _tls;
  boost::asio::ip::tcp::acceptor _acceptor;
  boost::asio::steady_timer _acceptPause;
  int _acceptDelayMs = 0;  // the back-off after a failed accept
  std::map<std::string, std::shared_ptr<Device>> _devices;
  std::map<Session*, std::weak_ptr<Session>> _sessions;
  struct AtTheDoor {
    std::string peer;
    std::weak_ptr<Session> session;
  };
  std::deque<AtTheDoor> _door;  // oldest first; some may have passed or left
  struct Summary {
    std::chrono::steady_clock::time_point last;
    std::size_t leftOut = 0;
  };
  std::map<std::pair<std::string, std::string>, Summary> _summaries;  // by peer and kind
  // The door's records of all peers: the second that began at recordsSince, how many were written
  // in it and how many left out; the timer writes the summary line at its end.
  std::chrono::steady_clock::time_point _recordsSince;
  std::size_t _recordsWritten = 0;
  std::size_t _recordsLeftOut = 0;
  boost::asio::steady_timer _recordsTimer;
  bool _stopped = false;
};

// Starts a session on an accepted connection; drops it at once when the door is full of
// connections that got further in their handshake (admitToDoor).
void startSession(BridgeServer& server, boost::asio::ip::tcp::socket socket);
// Ends a session at once (server stop, or dropped at the door for a newer connection).
void dropSession(Session& session, const std::string& why = "bridge stopped");
// True while the session has not passed its handshake.
bool sessionAtTheDoor(const Session& session);
// How far a session at the door got, as recorded; with look, a session recorded as Connected is
// looked at again (bytes waiting in its socket count as come) and the answer recorded.
DoorProgress sessionDoorProgress(Session& session, bool look);
// Reports bytes a device received to its session; false when the session holds input back
// (its client does not read): the device stops reading until resumeInput.
bool reportInput(Session& session, const Device& device, ByteView bytes);
// The device failed (end of file, a read or write error): the session ends with the reason.
void reportDeviceFailure(Session& session, const Device& device, const std::string& what);
bool sessionAdmitted(const Session& session);

}  // namespace kvo::bridge
