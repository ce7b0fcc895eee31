// The process-wide log: threshold, record layout and destination behind one mutex, because the
// worker thread of a remote port logs too. Records are written in one piece and nothing is
// buffered, so a failing destination (disk full) costs the records it cannot take and nothing
// more.
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "common/kvo_aux.hpp"
#include "common/kvo_aux/log_layout.hpp"
#include "common/kvo_platform.hpp"

namespace kvo {
namespace {

struct LevelName {
  std::string_view name;
  int level;
};

constexpr LevelName LEVEL_NAMES[] = {
    {"CRITICAL", LOG_CRITICAL}, {"FATAL", LOG_CRITICAL}, {"ERROR", LOG_ERROR}, {"WARN", LOG_WARNING},
    {"WARNING", LOG_WARNING},   {"INFO", LOG_INFO},      {"DEBUG", LOG_DEBUG}, {"NOTSET", LOG_NOTSET},
};

double secondsNow() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

constexpr std::size_t FAILURES_KEPT = 20;

struct LogState {
  std::mutex mutex;
  std::atomic<int> threshold{LOG_ERROR};
  LogLayout layout = *LogLayout::parse(LOG_DEFAULT_LAYOUT);
  std::unique_ptr<platform::OutputFile> file;  // the log file; none: the standard error stream
  bool writeFailureTold = false;  // the log file failed once and the standard error stream said so
  std::deque<std::pair<int, std::string>> failures;  // kvoFailureRecords
  std::vector<std::string> securityWarnings;          // kvoSecurityWarnings
  const double startTime = secondsNow();
};

// Never destroyed: a thread that logs while the process ends must not meet a dead mutex.
LogState& logState() {
  static LogState* state = new LogState();
  return *state;
}

platform::OutputFile& destination(LogState& s) { return s.file ? *s.file : platform::standardError(); }

}  // namespace

std::string kvoThreadName() {
  if (platform::isMainThread()) return "MainThread";
  static std::atomic<int> counter{0};
  thread_local const int number = ++counter;
  return "Thread-" + std::to_string(number);
}

std::optional<int> kvoLevelByName(std::string_view name) {
  for (const auto& entry : LEVEL_NAMES) {
    if (entry.name == name) return entry.level;
  }
  return std::nullopt;
}

const std::vector<std::string>& kvoLevelNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& entry : LEVEL_NAMES) v.emplace_back(entry.name);
    return v;
  }();
  return names;
}

bool kvoLogConfigure(int threshold, std::string_view layout, const std::optional<std::string>& filename,
                     std::string* why) {
  // An empty layout means Python's default layout, as logging.Formatter("") does.
  auto parsed = LogLayout::parse(layout.empty() ? std::string_view("%(message)s") : layout);
  if (!parsed) {
    if (why != nullptr) *why = fmt::format("The log record layout '{}' is not one the log can use", layout);
    return false;
  }
  std::unique_ptr<platform::OutputFile> file;
  if (filename) {
    int error = 0;
    file = platform::openForAppend(*filename, error);
    if (!file) {
      if (why != nullptr) *why = fmt::format("The log file {} cannot be opened: {}", *filename, platform::errorText(error));
      return false;
    }
  }
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  s.file = std::move(file);
  s.writeFailureTold = false;
  s.layout = std::move(*parsed);
  s.threshold.store(threshold, std::memory_order_relaxed);
  return true;
}

void kvoLogReset() {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  s.file.reset();
  s.failures.clear();
  s.securityWarnings.clear();
  s.layout = *LogLayout::parse(LOG_DEFAULT_LAYOUT);
  s.threshold.store(LOG_ERROR, std::memory_order_relaxed);
}

bool kvoLogEnabled(int level) { return level >= logState().threshold.load(std::memory_order_relaxed); }

namespace {
thread_local int t_quiet = 0;  // KvoLogQuiet scopes alive on this thread
}  // namespace

KvoLogQuiet::KvoLogQuiet() { ++t_quiet; }
KvoLogQuiet::~KvoLogQuiet() { --t_quiet; }

namespace {

// The record of a message, as every layout formats it.
LogRecordData recordOf(const LogState& s, int level, std::string_view message, std::string_view threadName) {
  LogRecordData record;
  record.level = level;
  record.message = message;
  record.created = secondsNow();
  record.relativeCreated = (record.created - s.startTime) * 1000;
  record.process = platform::processId();
  record.thread = platform::threadId();
  record.threadName = threadName;
  return record;
}

// Writes one record at level as it is (a quiet scope is the caller's to apply).
void writeRecord(int level, std::string_view message);

}  // namespace

void kvoLogWrite(int level, std::string_view message) {
  if (t_quiet > 0 && level < LOG_CRITICAL) level = LOG_DEBUG;
  writeRecord(level, message);
}

void kvoSecurityWarningWrite(std::string_view message) {
  bool toStandardError = false;
  try {
    LogState& s = logState();
    std::lock_guard lock(s.mutex);
    for (const auto& told : s.securityWarnings) {
      if (told == message) return;
    }
    if (s.securityWarnings.size() < SECURITY_WARNINGS_KEPT) s.securityWarnings.emplace_back(message);
    // Where the WARNING record goes decides whether the standard error stream sees it.
    toStandardError = !s.file && kvoLogEnabled(LOG_WARNING);
  } catch (...) {
    // Out of memory: the warning is still written below.
  }
  writeRecord(LOG_WARNING, message);
  if (toStandardError) return;
  try {
    const LogState& s = logState();
    static const LogLayout layout = *LogLayout::parse(LOG_DEFAULT_LAYOUT);
    const std::string name = kvoThreadName();
    if (auto text = layout.format(recordOf(s, LOG_WARNING, message, name))) {
      text->push_back('\n');
      platform::standardError().writeAll(*text);
    }
  } catch (...) {
    // Out of memory while building the line: the record above is all there is.
  }
}

std::vector<std::string> kvoSecurityWarnings() {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  return s.securityWarnings;
}

namespace {

void writeRecord(int level, std::string_view message) {
  if (level >= LOG_ERROR) {
    try {
      LogState& s = logState();
      std::lock_guard lock(s.mutex);
      if (s.failures.size() == FAILURES_KEPT) s.failures.pop_front();
      s.failures.emplace_back(level, std::string(message));
    } catch (...) {
      // Out of memory: the reason is lost, the record may still be written.
    }
  }
  if (!kvoLogEnabled(level)) return;
  try {
    LogState& s = logState();
    const std::string name = kvoThreadName();
    const LogRecordData record = recordOf(s, level, message, name);
    std::lock_guard lock(s.mutex);
    std::string why;
    if (auto text = s.layout.format(record, &why)) {
      text->push_back('\n');
      const int error = destination(s).writeAll(*text);
      // A full disk must not stop the command; the operator hears once that the log has gaps.
      if (error != 0 && s.file && !s.writeFailureTold) {
        s.writeFailureTold = true;
        platform::standardError().writeAll("--- Logging error ---\nThe log file cannot be written (" +
                                           platform::errorText(error) + "); records are dropped\n");
      }
    } else {
      // As Python's logging does: report the broken record on the standard error stream, go on.
      platform::standardError().writeAll("--- Logging error ---\n" + why + " (message: " + kvoPyRepr(message) + ")\n");
    }
  } catch (...) {
    // Out of memory while building a record: the record is lost, the caller goes on.
  }
}

}  // namespace

std::vector<std::pair<int, std::string>> kvoFailureRecords() {
  LogState& s = logState();
  std::lock_guard lock(s.mutex);
  return {s.failures.begin(), s.failures.end()};
}

void kvoProcessException(std::string_view name) {
  std::string description = "unknown exception";
  if (const auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      description = e.what();
    } catch (...) {
    }
  }
  kvoProcessException(name, description);
}

void kvoProcessException(std::string_view name, std::string_view description) {
  kvoLogError("***Exception {}:{}", name, description);
}

}  // namespace kvo
