// The byte pipe to an adapter: Port, over a local serial line or a remote one behind the serial
// bridge, with an in-memory line for unit tests; port names, aliases and discovery.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/kvo_aux.hpp"
#include "common/kvo_platform/port_record.hpp"

namespace kvo {

class KVOSerialPortException : public KVOIOException {
 public:
  using KVOIOException::KVOIOException;
  // what: the operation's message ("Write", "Read", ...); detail: the device and the reason.
  KVOSerialPortException(const std::string& what, std::string detail)
      : KVOIOException(what), _detail(std::move(detail)) {}
  const std::string& detail() const { return _detail; }

 private:
  std::string _detail;
};

// Settings a line is created with; speed and parity may change later.
struct LineSettings {
  int baudrate = 115200;
  bool evenParity = false;  // 9-bit emulation
  bool dtr = true;
};

// Why a port did not open, by what its user can do about it: NO_DEVICE (no such device: the list
// of ports helps), NO_PERMISSION (the user may not open it), IN_USE (another program holds it),
// OTHER (anything else; the text says it).
enum class OpenFailureKind { NO_DEVICE, NO_PERMISSION, IN_USE, OTHER };

struct OpenFailure {
  OpenFailureKind kind = OpenFailureKind::OTHER;
  std::string text;  // why, as the system or the bridge said it ("open: Permission denied")
  bool operator==(const OpenFailure&) const = default;
};

// Thrown by a line's open that failed with a known kind; Port reports and raises it as any other
// failure of the line, and gives its kind with the text.
class LineOpenError : public std::runtime_error {
 public:
  LineOpenError(const std::string& what, OpenFailureKind kind) : std::runtime_error(what), _kind(kind) {}
  OpenFailureKind kind() const { return _kind; }

 private:
  OpenFailureKind _kind;
};

// Thrown by a line's open when the peer that holds the device declines (a bridge that refuses the
// device or does not answer): no failure of the line itself, so Port neither reports nor raises
// it; the text says why, and the kind what the peer named.
class LineRefusal : public LineOpenError {
 public:
  explicit LineRefusal(const std::string& what, OpenFailureKind kind = OpenFailureKind::OTHER)
      : LineOpenError(what, kind) {}
};

// The one seam under Port: a line of this machine (one implementation per system), the line of a
// device behind the serial bridge, or the in-memory line of the tests. Failures are thrown as
// std::exception with the system's reason; Port turns them into its results, its failure reports
// and, under its policy, its KVOSerialPortException, in one place for every kind.
class SerialLine {
 public:
  virtual ~SerialLine() = default;
  virtual void open() = 0;
  // Gives false when there was nothing to close (a bridge's line before its first open), which
  // the log does not mention.
  virtual bool close() = 0;
  virtual bool isOpen() const = 0;
  // Up to n bytes, waiting at most timeoutSeconds for the call as a whole (0: only what waits).
  // A line with wholeReads() gives exactly n bytes or none. A stop request that comes during the
  // call ends it early with what arrived (a line that can tell).
  virtual Bytes read(std::size_t n, double timeoutSeconds, const StopSource& stop) = 0;
  // All bytes; blocks until the system took them. False when the peer declined them (a bridge's
  // answer), which is no failure of the line.
  virtual bool write(ByteView data) = 0;
  virtual std::size_t bytesWaiting() = 0;
  // Waits until every written byte has left.
  virtual void drain() = 0;
  virtual void setBaudrate(int baudrate) = 0;
  virtual void setEvenParity(bool even) = 0;

  // What only a line through the serial bridge does; the defaults fit every other line.
  // Opens the device even when another client holds it, taking it over.
  virtual void openTakingOver() { open(); }
  // False once the link to the device's host is gone (the bridge connection).
  virtual bool linkUp() const { return true; }
  // True: a read gives exactly the bytes asked for or none, and none is a time-out.
  virtual bool wholeReads() const { return false; }
  // How long an exchange with the device's host waits for its answer, in seconds.
  virtual void setResponseTimeout(double /*seconds*/) {}
  // A thread of the line's own runs (the bridge connection's worker).
  virtual bool hasWorker() const { return false; }
};

// Local serial device through Boost.Asio, opened for this process alone (an exclusive advisory
// lock on POSIX, an exclusive open on Windows). The system's part is the platform's line.
std::unique_ptr<SerialLine> makeLocalLine(const std::string& device, const LineSettings& settings);

// The line of the device on the bridge at host (port_remote.cpp): what Port runs a remote name
// over. Connects nothing until it is opened.
std::unique_ptr<SerialLine> makeRemoteLine(std::string device, std::string host, const LineSettings& settings);

// In-memory line: a scripted peer for unit tests and fuzzing. The state is shared, so a test keeps
// its handle after the Port took the line.
// Locking: the line holds `mutex` while it touches the state and releases it before it calls
// onWrite, so onWrite may call pushInput (which does not lock) or lock `mutex` itself. Code on
// another thread than the port's uses feed(), which locks and wakes a waiting read.
struct MemoryLineState {
  std::mutex mutex;
  std::condition_variable inputArrived;  // notified by feed()
  Bytes input;                 // bytes the peer sent, not yet read
  Bytes written;               // everything the tool wrote
  bool opened = false;
  int openCalls = 0, readCalls = 0, writeCalls = 0;
  int failOpenAt = 0;          // n > 0: the n-th call of that kind fails
  int failReadAt = 0;
  int failWriteAt = 0;
  int waitingCalls = 0, closeCalls = 0;
  int failWaitingAt = 0;       // n-th bytesWaiting call fails
  int failCloseAt = 0;         // n-th close call fails (the line is closed all the same)
  bool waitOnEmpty = false;    // true: a read on an empty input waits its time-out (real time)
  int baudrate = 0;
  bool evenParity = false;
  bool dtr = false;
  // Called after each write with the bytes written; may push an answer with pushInput.
  std::function<void(MemoryLineState&, ByteView)> onWrite;
  // Called with `mutex` held when a read finds no input: a peer that never stops sending pushes
  // its next bytes with pushInput.
  std::function<void(MemoryLineState&)> onEmptyRead;
  // Same thread as the port (or with `mutex` held): appends without locking.
  void pushInput(ByteView bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
  // Any thread: appends under `mutex` and wakes a read that waits.
  void feed(ByteView bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pushInput(bytes);
    }
    inputArrived.notify_all();
  }
};
std::unique_ptr<SerialLine> makeMemoryLine(std::shared_ptr<MemoryLineState> state);
// Same, made as a Port makes its line: the settings go into the state, and open and setBaudrate
// refuse a speed of 0 or below as a device would.
std::unique_ptr<SerialLine> makeMemoryLine(std::shared_ptr<MemoryLineState> state,
                                           const LineSettings& settings);

// A port name split and resolved: the device (absent when an alias did not resolve) and the host
// of the serial bridge (absent for a local device). Never throws.
struct ResolvedPortName {
  std::optional<std::string> device;
  std::optional<std::string> host;
};
ResolvedPortName resolvePortName(const std::string& portname);

// Replaces the system's serial port enumeration (tests, fuzzing); an empty function restores it.
using PortEnumerator = std::function<PortListing()>;
void kvoSetPortEnumerator(PortEnumerator enumerator);
// Replaces the bridge's info exchange (fuzzing: no network); an empty function restores it.
using HostInfoSource = std::function<std::optional<PortListing>(const std::string& host)>;
void kvoSetHostInfoSource(HostInfoSource source);

// Chooses the line for a resolved local device name (a remote name gets the bridge's line); tests
// install a factory to put in-memory lines under Port. An empty factory (the default) means local
// lines. Consulted when a Port is created.
using LineFactory = std::function<std::unique_ptr<SerialLine>(const std::string& device,
                                                              const LineSettings& settings)>;
void kvoSetLineFactory(LineFactory factory);

// One serial port. With the raise-on-error policy a failed operation throws
// KVOSerialPortException; without it the operation gives false, an empty sequence or 0.
// A name with "@" makes the remote kind: the device of that name on the serial bridge at the host
// ("ws://" + host). Its Open starts a worker thread that holds the bridge connection; Write waits
// for the bridge's answer (up to the response time-out, 2.0 s at creation), Read takes exactly
// size bytes from what the bridge reported, waiting up to the read time-out (3.0 s at creation),
// or nothing.
class Port {
 public:
  explicit Port(const std::string& portname, int baudrate = 115200, bool bEmulate9b = false,
                bool bRaiseEx = false, bool dtr = true);
  ~Port();  // switches the policy off and closes silently; never throws
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // What Open gives: nothing when the port opened, else why not. Converts to true when it opened.
  struct OpenResult {
    std::optional<OpenFailure> failure;
    explicit operator bool() const { return !failure; }
  };
  OpenResult Open(bool bForce = false);
  // Remote kind: also false while no bridge connection exists.
  bool isOpened() const;
  bool Write(ByteView buf);
  // Local kind: up to size bytes within the line's read time-out (1 s at creation). Remote kind:
  // exactly size bytes or none, waiting up to the recorded read time-out.
  Bytes Read(std::size_t size);
  std::size_t inWaiting();
  void Flush();
  void Close(bool b_silent = false);
  // Seconds; also changes the local line's read time-out at once.
  void setReadTimeout(double val);
  double getReadTimeout() const { return _timeout; }
  void setBaudrate(int baud);
  void set9bMode(bool mode);
  void setNetworkResponseTimeout(double resp_timeout);
  void setRaiseException(bool on) { _raise_exception = on; }
  // The stop request that ends a read early (the local line's); none by default.
  void setStopSource(StopSource stop) { _stop = stop; }

  const std::optional<std::string>& deviceName() const { return _dev_name; }
  const std::optional<std::string>& host() const { return _host; }
  int baudrate() const { return _baudrate; }
  // Remote kind: a worker thread exists (from Open until Close).
  bool hasWorker() const;

  // Port names and discovery. None of these throws.
  // Splits at "@" and resolves the device part: (device or absent, host or absent).
  static std::pair<std::optional<std::string>, std::optional<std::string>> _extractWebSerialAddr(
      const std::string& portname);
  // Resolves "vidpid:N", "uuid:TEXT" or a device name, each with an optional "#index", locally
  // (host absent) or on the bridge at host.
  static std::optional<std::string> portNameFromAlias(const std::string& devicePart,
                                                      const std::optional<std::string>& host);
  // The ports of this machine (host absent) or of the bridge at host, in enumeration order; with a
  // filter only those whose (vid << 16 | pid) equals it.
  static PortListing portList(const std::optional<std::string>& host = std::nullopt,
                              std::optional<std::int64_t> vidpid = std::nullopt);
  // Sorted names of the ports whose serial number equals the query ("0x" prefix and case ignored).
  static std::vector<std::string> portListByUUID(const std::string& query,
                                                 const std::optional<std::string>& host);
  // First name with that serial number, or nothing.
  static std::optional<std::string> portByUUID(const std::string& uuid, const std::optional<std::string>& host);
  static std::optional<std::string> _portNameByUUID(const std::string& uuid, const std::optional<std::string>& host);
  // The record of the named port, or nothing (also for a blank name).
  static std::optional<PortRecord> portMetadata(const std::string& portname);
  // The bridge's port records: its info answer, or nothing when it cannot be had. The exchange runs
  // to its end on loop, on the calling thread; without a loop, on the thread's own
  // (kvoSyncEventLoop). Each step is bounded in time.
  static std::optional<PortListing> extractHostInfo(const std::string& host, boost::asio::io_context& loop);
  static std::optional<PortListing> extractHostInfo(const std::string& host);
  // Whether a serial line of this system can be set to the speed (bit/s): one of the standard
  // speeds the terminal interface names. The serial bridge opens its devices the same way, so a
  // remote line takes the same speeds.
  static bool speedSupported(std::int64_t speed);

 private:
  // Throws KVOSerialPortException(what) with the device and, inside a catch block, the reason.
  [[noreturn]] void raise(const char* what) const;
  // Runs one operation of the line and gives its result, or nothing after a failure, which is
  // reported ("***Exception <report>:<reason>") and, under the policy, raised as what. A line whose
  // link went away meanwhile has failed too under the policy ("Sock closed"); without the policy
  // the operation's own result stands.
  template <typename Operation>
  auto attempt(const char* report, const char* what, Operation&& operation)
      -> std::optional<decltype(operation())>;
  // Why the name the port was made with leads to no device (an alias that matches no port).
  std::string unresolvedName() const;
  std::string nameForLog() const;

  std::string _requested;  // the name the port was made with
  std::optional<std::string> _dev_name;
  std::optional<std::string> _host;
  int _baudrate;
  bool _b9b;
  bool _raise_exception;
  bool _dtr;
  std::unique_ptr<SerialLine> _line;
  double _timeout = 3.0;       // recorded read time-out
  double _line_timeout = 1.0;  // what one read call of the line waits (the recorded one through a bridge)
  double _resp_timeout = 2.0;
  bool _port_opened = false;
  StopSource _stop;
};

}  // namespace kvo
