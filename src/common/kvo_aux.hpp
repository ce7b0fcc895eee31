// Common utilities: the process-wide log, the console status line, byte and hex-dump helpers,
// the failure report, the exception base shared by every layer and the user's interrupt.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <signal.h>

#include <fmt/format.h>

namespace boost::asio {
class io_context;
}

namespace kvo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Base of every exception the tool's own layers throw.
class KVOIOException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Log: one process-wide log with Python-style levels and record layouts.

enum LogLevel : int {
  LOG_NOTSET = 0,
  LOG_DEBUG = 10,
  LOG_INFO = 20,
  LOG_WARNING = 30,
  LOG_ERROR = 40,
  LOG_CRITICAL = 50,
};

// Threshold for a level name accepted by -dbg ("CRITICAL", "FATAL", "ERROR", "WARN", "WARNING",
// "INFO", "DEBUG", "NOTSET"; case-sensitive), or nothing for any other text.
std::optional<int> kvoLevelByName(std::string_view name);
// The level names in the order the command line lists them.
const std::vector<std::string>& kvoLevelNames();

// Configures the log once for the process: threshold, record layout and destination (appended
// file, created when missing; the standard error stream when no file is named). Gives false when
// the file cannot be opened or the layout is refused (no placeholder, a malformed one, a field
// the log does not have); the log is then left unchanged. An empty layout means "%(message)s".
// Every call replaces the previous configuration.
bool kvoLogConfigure(int threshold, std::string_view layout,
                     const std::optional<std::string>& filename);
// Back to the state at program start (threshold ERROR, default layout, standard error). For tests.
void kvoLogReset();
// True when a record of this level passes the threshold; callers test it before building an
// expensive message (hex dumps).
bool kvoLogEnabled(int level);
// Writes one record; never throws. A destination that fails (disk full) drops the record.
void kvoLogWrite(int level, std::string_view message);

template <typename... Args>
void kvoLog(int level, fmt::format_string<Args...> f, Args&&... args) {
  if (kvoLogEnabled(level)) kvoLogWrite(level, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void kvoLogDebug(fmt::format_string<Args...> f, Args&&... args) {
  kvoLog(LOG_DEBUG, f, std::forward<Args>(args)...);
}
template <typename... Args>
void kvoLogInfo(fmt::format_string<Args...> f, Args&&... args) {
  kvoLog(LOG_INFO, f, std::forward<Args>(args)...);
}
template <typename... Args>
void kvoLogWarning(fmt::format_string<Args...> f, Args&&... args) {
  kvoLog(LOG_WARNING, f, std::forward<Args>(args)...);
}
template <typename... Args>
void kvoLogError(fmt::format_string<Args...> f, Args&&... args) {
  kvoLog(LOG_ERROR, f, std::forward<Args>(args)...);
}
template <typename... Args>
void kvoLogCritical(fmt::format_string<Args...> f, Args&&... args) {
  kvoLog(LOG_CRITICAL, f, std::forward<Args>(args)...);
}

// While one lives on a thread, that thread's records below CRITICAL are written at DEBUG level:
// for attempts whose failures are expected (reopening a line that is still away), so that they
// stay in a debug log without alarming the console.
class KvoLogQuiet {
 public:
  KvoLogQuiet();
  ~KvoLogQuiet();
  KvoLogQuiet(const KvoLogQuiet&) = delete;
  KvoLogQuiet& operator=(const KvoLogQuiet&) = delete;
};

// Failure report: one ERROR record "***Exception <name>:<description>". The first form describes
// the exception being handled (call it inside a catch block).
void kvoProcessException(std::string_view name);
void kvoProcessException(std::string_view name, std::string_view description);

// Text as Python's repr() shows it, the form people know from the log layouts' %r and from the
// command line's error messages: in single quotes (double quotes when the text holds ' but no "),
// backslash and control characters escaped; ascii true also escapes every non-ASCII character.
std::string kvoPyRepr(std::string_view text, bool ascii = false);

// ---------------------------------------------------------------------------------------------
// Console status line: fixed-width step lines and running lines on the standard output.

inline constexpr double STATUS_NO_PERCENT = 255;

// Shows text as the pending step: dotted running line when prc is 255, else a progress bar.
void printStatus(std::string_view text, double prc = STATUS_NO_PERCENT, bool force_close = false);
// Step result line for text with stat_text; clears the pending step.
void finallizeStepStatus(std::string_view text, std::string_view stat_text);
// Closes the pending step with stat ("OK" by default).
void finallizeStatus(std::string_view stat = "OK");
// Starts a step at 0 percent, closing a pending step with "OK" first.
void initStepStatus(std::string_view text);
// New percentage for the pending step.
void printCurrStatusProgress(double prc);
// Console output switch.
void cli_Enable(bool on);
// Hook called with every status that printStatus shows; an empty function removes it.
void cli_setGlobalStatusHandler(std::function<void(const std::string&, double)> handler);
// Text of the pending step (empty: none).
const std::string& kvoPendingStatus();
// Everything the console writes goes through here (the standard output unless redirected, which
// tests do); every write is flushed at once.
void kvoConsoleWrite(std::string_view text);
void kvoSetConsoleSink(std::function<void(std::string_view)> sink);  // empty: standard output
// The system's error number of the first console write that failed (a full disk, a closed pipe),
// 0 while every write went through.
int kvoConsoleFailure();
// Ends the console's current line when the last write left it open (a progress bar, say), so that
// a failure message that follows on the standard error stream starts a line of its own.
void kvoConsoleEndLine();

// ---------------------------------------------------------------------------------------------
// Byte helpers.

// Integer encoded by the first n bytes of arr; inv true: least significant byte first. Missing
// bytes count as zero bytes at the end of arr.
std::uint64_t kvo_costruct_int(ByteView arr, std::size_t n, bool inv = true);
// Low n bytes of val; bInv false: least significant byte first.
Bytes kvo_int_toarr(std::int64_t val, std::size_t n, bool bInv = false);
// Hex dump in rows of format_row bytes (" %02X" per byte; see the helpers' tests for the layout).
std::string splitHexBuff(ByteView buff, std::size_t format_row = 32,
                         std::string_view column_shift = "", bool no_ss = false);
// Absent buffer: "NONE".
std::string splitHexBuff(const Bytes* buff, std::size_t format_row = 32,
                         std::string_view column_shift = "", bool no_ss = false);
// DEBUG record: name immediately followed by splitHexBuff(buff). Formats only when DEBUG passes.
void printBuffHex(std::string_view name, ByteView buff);

// ---------------------------------------------------------------------------------------------
// Locked buffers shared by the caller's thread and the worker of a remote port: first-in
// first-out sequences, each with a lock of its own that is held for one operation at a time and
// never across a wait. A push wakes a blocking take at once.
//
// Item types: std::uint8_t (input bytes), std::string (request texts) and nlohmann::json (decoded
// responses); the functions are instantiated for these in kvo_aux/buffers.cpp.

struct KvoBuffLock {
  std::mutex mutex;
  std::condition_variable changed;  // notified after every push, and by wakeBuffWaiters
};
template <typename T>
using KvoBuff = std::deque<T>;

// The forms a worker task calls: they never wait.
template <typename T>
void kvoAsyncPushToBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::vector<T> items);
template <typename T>
std::size_t kvoAsyncBuffSize(KvoBuffLock& lock, KvoBuff<T>& buff);
template <typename T>
void kvoAsyncClearBuff(KvoBuffLock& lock, KvoBuff<T>& buff);
// The first n items, or nothing (and nothing removed) when fewer are there.
template <typename T>
std::optional<std::vector<T>> kvoAsyncPopFromBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::size_t n = 1);

// The forms the caller's thread uses.
template <typename T>
void kvoSyncPushToBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::vector<T> items);
template <typename T>
std::size_t kvoSyncBuffSize(KvoBuffLock& lock, KvoBuff<T>& buff);
template <typename T>
void kvoSyncClearBuff(KvoBuffLock& lock, KvoBuff<T>& buff);
// Takes n items, all or nothing, waiting up to timeout seconds for them to be there; at least one
// test is made, also with a timeout of 0. The take wakes as soon as a push brings enough items.
template <typename T>
std::optional<std::vector<T>> kvoSyncPopFromBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::size_t n = 1,
                                                 double timeout = 2.0);
// Same, and gives up early once giveUp() is true (tested under the lock after the buffer, so items
// pushed before the condition arose are still taken). Whoever makes giveUp() true calls
// kvoWakeBuffWaiters on the lock.
template <typename T>
std::optional<std::vector<T>> kvoSyncPopFromBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::size_t n,
                                                 double timeout, const std::function<bool()>& giveUp);
// Wakes every blocking take on this lock so it tests its giveUp condition again.
void kvoWakeBuffWaiters(KvoBuffLock& lock);

// The calling thread's event loop, on which a blocking call runs an asynchronous exchange. A thread
// without one gets a new loop, kept for the thread's life, and an ERROR record
// "*** (Thread:<thread>) New event loop:<loop>".
boost::asio::io_context& kvoSyncEventLoop();
// Installs loop as the calling thread's event loop (a worker does so for its own loop); nullptr
// removes it. The thread keeps ownership elsewhere.
void kvoSetThreadEventLoop(boost::asio::io_context* loop);

// ---------------------------------------------------------------------------------------------
// Serial API checksums.

// Checksum of a normal Serial API frame: 0xFF XORed with every byte in order.
std::uint8_t Checksum(ByteView data);
// Polynomial of the extended frames' CRC-16 (bits most significant first, no reflection).
inline constexpr std::uint16_t CRC_POLY = 0x1021;
// Runs the CRC-16 from crc over llen bytes of data starting at offset; a position at or past the
// end of data counts as the byte 0xFF. From 0x1D0F it is CRC-16/AUG-CCITT ("123456789": 0xE5CC).
std::uint16_t calcSigmaCRC16(std::uint16_t crc, ByteView data, std::size_t offset, std::size_t llen);


// ---------------------------------------------------------------------------------------------
// The user's interrupt (SIGINT, the console's interrupt key) and the stop requests of service
// managers and terminals (SIGTERM, SIGHUP) as a flag that a command flow polls.

// While the scope lives, the first of these signals only sets the flag; each handler resets
// itself as it runs (SA_RESETHAND), so a second signal of the same kind ends the process as it
// always does. The dispositions in force before come back when the scope ends, so other flows keep
// the default behaviour.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // True once one of the signals arrived during the scope.
  static bool interrupted();
  // The first signal that arrived, 0 when none did.
  static int signal();
  // How a record names the stop: "Interrupted by the user" for SIGINT, "Stopped by SIGTERM" or
  // "Stopped by SIGHUP" for the others.
  static std::string cause();
  // The shell's status for a process ended by that signal: 128 + its number (130 for SIGINT).
  static int exitStatus();
  // True while an InterruptibleWaits scope lives: a wait for an answer ends at the signal instead
  // of at its deadline.
  static bool waitsEndAtInterrupt();

 private:
  struct sigaction _previous[3] {};
};

// While it lives, waits for an answer give up as soon as the stop signal came (the reconnect wait,
// where nothing is lost by it); elsewhere an answer in flight is waited for, so that a chunk being
// written completes before the flow stops.
class InterruptibleWaits {
 public:
  InterruptibleWaits();
  ~InterruptibleWaits();
  InterruptibleWaits(const InterruptibleWaits&) = delete;
  InterruptibleWaits& operator=(const InterruptibleWaits&) = delete;
};

// Sleeps up to seconds, looking for the interrupt every 50 ms; false when it came.
bool sleepUnlessInterrupted(double seconds);

// The shell's status for a process ended by SIGINT.
inline constexpr int EXIT_INTERRUPTED = 130;

}  // namespace kvo
