// The process-wide log with Python-style levels and record layouts, the failure report and the
// exception base shared by every layer.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kvo {

// Base of every exception the tool's own layers throw.
class KVOIOException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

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
// Every call replaces the previous configuration. why, when given, receives the reason of a
// refusal in one sentence.
bool kvoLogConfigure(int threshold, std::string_view layout,
                     const std::optional<std::string>& filename, std::string* why = nullptr);
// Back to the state at program start (threshold ERROR, default layout, standard error). For tests.
void kvoLogReset();
// True when a record of this level passes the threshold; callers test it before building an
// expensive message (hex dumps).
bool kvoLogEnabled(int level);
// Writes one record; never throws. A destination that fails (disk full) drops the record.
void kvoLogWrite(int level, std::string_view message);

template <typename... Args>
void kvoLog(int level, fmt::format_string<Args...> f, Args&&... args) {
  // Failure records are always built: the last one is the reason a structured result gives.
  if (level >= LOG_ERROR || kvoLogEnabled(level)) kvoLogWrite(level, fmt::format(f, std::forward<Args>(args)...));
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

// A warning about the safety of a bridge's access secret or of the pinned certificates, which the
// user must see whatever -dbg says: a WARNING record as kvoLogWarning writes it (at WARNING also
// inside a KvoLogQuiet scope), and, when that record does not reach the standard error stream
// (the threshold is above WARNING, or the log goes to a file), one line there in the default
// layout as well. The first SECURITY_WARNINGS_KEPT different texts are kept, for the structured
// result, and each of them is told once per run: a text already told is dropped.
inline constexpr std::size_t SECURITY_WARNINGS_KEPT = 32;
void kvoSecurityWarningWrite(std::string_view message);
template <typename... Args>
void kvoSecurityWarning(fmt::format_string<Args...> f, Args&&... args) {
  kvoSecurityWarningWrite(fmt::format(f, std::forward<Args>(args)...));
}
// The texts of the run's security warnings, in order (kvoLogReset forgets them).
std::vector<std::string> kvoSecurityWarnings();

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

// The messages of the process's ERROR and CRITICAL records in order, whatever the threshold let
// through: the last 20 (kvoLogReset forgets them). A structured result gives them with a failure.
std::vector<std::pair<int, std::string>> kvoFailureRecords();

// The calling thread's name in the log: "MainThread", or "Thread-N" with the threads numbered in
// the order of their first record, as Python numbers its threads in order of creation.
std::string kvoThreadName();

// Failure report: one ERROR record "***Exception <name>:<description>". The first form describes
// the exception being handled (call it inside a catch block).
void kvoProcessException(std::string_view name);
void kvoProcessException(std::string_view name, std::string_view description);

// Text as Python's repr() shows it, the form people know from the log layouts' %r and from the
// command line's error messages: in single quotes (double quotes when the text holds ' but no "),
// backslash and control characters escaped; ascii true also escapes every non-ASCII character.
std::string kvoPyRepr(std::string_view text, bool ascii = false);

}  // namespace kvo
