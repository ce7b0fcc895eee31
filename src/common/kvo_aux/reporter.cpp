// The console reporter over the status line.
#include "common/kvo_aux/reporter.hpp"

#include <nlohmann/json.hpp>

#include "common/kvo_aux/console.hpp"

namespace kvo {
namespace {

class ConsoleReporter final : public Reporter {
 public:
  void stepPending(std::string_view step, std::string_view shown) override {
    printStatus(shown.empty() ? step : shown);
  }
  void stepFinished(std::string_view step, std::string_view result) override { finallizeStepStatus(step, result); }
  void progress(std::string_view step, std::uint64_t done, std::uint64_t total) override {
    // The bar is drawn before each chunk; the closing step line shows the end.
    if (done < total) printStatus(step, static_cast<double>(done) * 100.0 / static_cast<double>(total));
  }
  void transferStopped(std::string_view, std::uint64_t) override {}
  void endLine(bool onlyIfOpen) override {
    if (onlyIfOpen) {
      kvoConsoleEndLine();
    } else {
      kvoConsoleWrite("\n");
    }
  }
  void record(std::string_view text, const nlohmann::json&) override {
    if (!text.empty()) kvoConsoleWrite(text);
  }
  void outcome(std::string_view, std::string_view) override {}
};

}  // namespace

Reporter& consoleReporter() {
  static ConsoleReporter console;
  return console;
}

}  // namespace kvo
