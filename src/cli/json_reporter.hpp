// JSON Lines on the standard output: one object per line, each with its "event" member, for
// scripts. docs/json.md describes every event.
#pragma once

#include <memory>
#include <string_view>

#include "common/kvo_aux/reporter.hpp"

namespace kvo {

class JsonReporter : public Reporter {
 public:
  // Ends the run's output with the "result" event: the command, the exit status as the shell sees
  // it, the outcome (the one a flow reported, else by the status: ok, failed, interrupted), the
  // reason of a failure (the flow's, else the log's last failure record), the run's security
  // warnings, the bytes a transfer wrote, the run's duration and the transfer's effective rate.
  virtual void finish(std::string_view command, int exitStatus, bool interrupted) = 0;
};

std::unique_ptr<JsonReporter> makeJsonReporter();

}  // namespace kvo
