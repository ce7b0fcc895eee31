// Common utilities: the process-wide log, the console status line, byte and hex-dump helpers,
// the failure report and the exception base shared by every layer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

}  // namespace kvo
