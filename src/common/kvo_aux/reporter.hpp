// What a command shows its user, as events: steps, transfer progress, the command's own records
// and its outcome. The run holds one reporter (the console's text unless asked for JSON Lines) and
// hands it to whatever reports; the layers below never write to the standard output themselves.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kvo {

class Reporter {
 public:
  virtual ~Reporter() = default;

  // A step is under way. shown: what the console shows for it when that is not the step's name
  // (a spinner frame, a retry count); the structured form names the step once.
  virtual void stepPending(std::string_view step, std::string_view shown = {}) = 0;
  // A step ended with result ("OK", "TIMEOUT", "NOT UPDATE"); an empty step is the pending one,
  // shown without its name.
  virtual void stepFinished(std::string_view step, std::string_view result) = 0;
  // A transfer step: done of total bytes are through; called before each chunk and after the
  // last with done == total.
  virtual void progress(std::string_view step, std::uint64_t done, std::uint64_t total) = 0;
  // A transfer step stopped early with done bytes acknowledged by the adapter (the last progress
  // call came before the last acknowledged chunk). Nothing is shown for it.
  virtual void transferStopped(std::string_view step, std::uint64_t done) = 0;
  // The console's running line ends without a result (a wait or a transfer that stops); with
  // onlyIfOpen, only when the last write left a line open.
  virtual void endLine(bool onlyIfOpen = false) = 0;
  // A record of the command: text is what the console shows (may be empty), record the structured
  // object with its "event" member (may be null: nothing to add to the text).
  virtual void record(std::string_view text, const nlohmann::json& record) = 0;
  // How the run ended when the exit status alone does not say it ("timeout", "not-updated"), with
  // the reason when there is one beyond the log's last failure record.
  virtual void outcome(std::string_view outcome, std::string_view reason = {}) = 0;
};

// The console's text, the status line's layout exactly. One, as there is one console.
Reporter& consoleReporter();

}  // namespace kvo
