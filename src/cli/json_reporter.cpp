// JSON Lines reporter: steps named once, progress at most ten times a second with rate and time
// left, records as they come, the result at the end.
#include "cli/json_reporter.hpp"

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/kvo_aux/console.hpp"
#include "common/kvo_aux/log.hpp"

namespace kvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto PROGRESS_INTERVAL = std::chrono::milliseconds(100);

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

class JsonLines final : public JsonReporter {
 public:
  void stepPending(std::string_view step, std::string_view) override {
    if (step == _pending) return;
    _pending = step;
    emit({{"event", "step"}, {"step", _pending}, {"state", "begun"}});
  }

  void stepFinished(std::string_view step, std::string_view result) override {
    const std::string name = step.empty() ? _pending : std::string(step);
    _pending.clear();
    emit({{"event", "step"}, {"step", name}, {"state", "finished"}, {"result", result}});
  }

  void progress(std::string_view step, std::uint64_t done, std::uint64_t total) override {
    const auto now = Clock::now();
    if (!_transfer || _transfer->step != step || done < _transfer->done) _transfer = Transfer{std::string(step), now, 0};
    _transfer->done = done;
    _transfer->last = now;
    const bool end = done >= total;
    if (!end && _lastProgress && now - *_lastProgress < PROGRESS_INTERVAL) return;
    _lastProgress = now;
    const double elapsed = secondsBetween(_transfer->began, now);
    const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
    nlohmann::json event{{"event", "progress"},
                         {"step", step},
                         {"bytes", done},
                         {"total", total},
                         {"percent", total > 0 ? static_cast<double>(done) * 100.0 / static_cast<double>(total) : 100.0},
                         {"bytes_per_second", rate}};
    // Before any time has passed the rate is unknown, not zero.
    if (rate <= 0) event["bytes_per_second"] = nullptr;
    event["seconds_left"] = rate > 0 ? nlohmann::json(static_cast<double>(total - done) / rate) : nlohmann::json(nullptr);
    emit(event);
  }

  void transferStopped(std::string_view step, std::uint64_t done) override {
    if (!_transfer || _transfer->step != step) return;
    _transfer->done = done;
    _transfer->last = Clock::now();
  }

  void endLine(bool) override {}

  void record(std::string_view, const nlohmann::json& record) override {
    if (record.is_object()) emit(record);
  }

  void outcome(std::string_view outcome, std::string_view reason) override {
    _outcome = outcome;
    _reason = reason;
  }

  void finish(std::string_view command, int exitStatus, bool interrupted) override {
    const auto now = Clock::now();
    std::string outcome = _outcome;
    std::string reason = _reason;
    if (interrupted) {
      outcome = "interrupted";
    } else if (exitStatus == 0 && outcome == "failed") {
      // A step that failed and was then done again (a connection attempt in a wait) is no failure of the run.
      outcome = "ok";
      reason.clear();
    } else if (outcome.empty()) {
      outcome = exitStatus == 0 ? "ok" : "failed";
    }
    nlohmann::json event{{"event", "result"}, {"command", command}, {"status", exitStatus}, {"outcome", outcome}};
    // The reason: the flow's, else the last CRITICAL record (the one that ended the flow), else the
    // last ERROR record; every failure record follows, in order.
    // A successful run lists no failure records: those of a step that then succeeded (an open
    // while waiting for a restarting adapter) are no failure of the run.
    const auto failures = outcome == "ok" ? decltype(kvoFailureRecords()){} : kvoFailureRecords();
    for (auto it = failures.rbegin(); reason.empty() && exitStatus != 0 && it != failures.rend(); ++it) {
      if (it->first >= LOG_CRITICAL) reason = it->second;
    }
    if (reason.empty() && exitStatus != 0 && !failures.empty()) reason = failures.back().second;
    event["reason"] = reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(reason);
    nlohmann::json records = nlohmann::json::array();
    for (const auto& [level, message] : failures) {
      records.push_back({{"level", level >= LOG_CRITICAL ? "CRITICAL" : "ERROR"}, {"message", message}});
    }
    event["failure_records"] = std::move(records);
    // Told on the standard error stream as they came, whatever the outcome; here for scripts.
    event["security_warnings"] = kvoSecurityWarnings();
    event["bytes"] = _transfer ? _transfer->done : 0;
    event["duration"] = secondsBetween(_began, now);
    const double transferSeconds = _transfer ? secondsBetween(_transfer->began, _transfer->last) : 0.0;
    event["bytes_per_second"] = transferSeconds > 0 ? nlohmann::json(static_cast<double>(_transfer->done) / transferSeconds)
                                                    : nlohmann::json(nullptr);
    emit(event);
  }

 private:
  struct Transfer {
    std::string step;
    Clock::time_point began;
    std::uint64_t done = 0;
    Clock::time_point last{};
  };

  // Invalid UTF-8 from an adapter or a file name is replaced, never a reason to fail the output.
  static void emit(const nlohmann::json& event) {
    kvoConsoleWrite(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  }

  const Clock::time_point _began = Clock::now();
  std::string _pending;
  std::optional<Transfer> _transfer;
  std::optional<Clock::time_point> _lastProgress;
  std::string _outcome;
  std::string _reason;
};

}  // namespace

std::unique_ptr<JsonReporter> makeJsonReporter() { return std::make_unique<JsonLines>(); }

}  // namespace kvo
