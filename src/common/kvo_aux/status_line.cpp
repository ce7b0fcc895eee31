// Console status line: step lines of fixed width, running lines rewritten in place.
#include <cerrno>
#include <cstdio>

#include "common/kvo_aux.hpp"

namespace kvo {
namespace {

constexpr std::string_view DOTS = "..............................";

struct StatusState {
  std::string pending;
  bool cliOn = true;
  std::function<void(const std::string&, double)> hook;
  std::function<void(std::string_view)> sink;
  bool lineOpen = false;  // the last console write did not end its line
  int failure = 0;        // errno of the first write to the standard output that failed
};

StatusState& state() {
  static StatusState s;
  return s;
}

// "%-40s": filled to 40 columns, never cut.
std::string padRight40(std::string_view text) {
  std::string out(text);
  if (out.size() < 40) out.append(40 - out.size(), ' ');
  return out;
}

}  // namespace

void kvoSetConsoleSink(std::function<void(std::string_view)> sink) { state().sink = std::move(sink); }

void kvoConsoleWrite(std::string_view text) {
  auto& s = state();
  if (!text.empty()) s.lineOpen = text.back() != '\n';
  if (s.sink) {
    s.sink(text);
    return;
  }
  // A report that was not written must not pass for one that was: the first failure is kept
  // for the exit status.
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if ((!written || std::fflush(stdout) != 0) && s.failure == 0) s.failure = errno != 0 ? errno : EIO;
}

int kvoConsoleFailure() { return state().failure; }

void kvoConsoleEndLine() {
  if (state().lineOpen) kvoConsoleWrite("\n");
}

const std::string& kvoPendingStatus() { return state().pending; }

void cli_Enable(bool on) { state().cliOn = on; }

void cli_setGlobalStatusHandler(std::function<void(const std::string&, double)> handler) {
  state().hook = std::move(handler);
}

void finallizeStepStatus(std::string_view text, std::string_view stat_text) {
  auto& s = state();
  s.pending.clear();
  if (!s.cliOn) return;
  kvoConsoleWrite(fmt::format("\r{} {}", padRight40(text), DOTS));
  kvoConsoleWrite(fmt::format("{:>30}\n", stat_text));
}

void finallizeStatus(std::string_view stat) {
  const std::string text = state().pending;
  finallizeStepStatus(text, stat);
}

void printStatus(std::string_view text, double prc, bool force_close) {
  auto& s = state();
  if (force_close && !s.pending.empty()) finallizeStatus("OK");
  s.pending = std::string(text);
  if (s.hook) s.hook(s.pending, prc);
  if (prc == STATUS_NO_PERCENT) {
    if (s.cliOn) kvoConsoleWrite(fmt::format("\r{} {}", padRight40(text), DOTS));
    kvoLogInfo("Status: {}", text);
    return;
  }
  // The transfer gives 0 to 100; anything else is clamped so the conversions stay defined.
  const double shown = prc >= 0 && prc <= 1000 ? prc : (prc > 1000 ? 1000 : 0);
  const long whole = static_cast<long>(shown);  // integer part, as shown
  const long bars = static_cast<long>(shown / 2) + 1;
  if (s.cliOn) {
    const std::string filled(static_cast<std::size_t>(bars > 1 ? bars - 1 : 0), '=');
    const std::string blank(static_cast<std::size_t>(50 - bars > 0 ? 50 - bars : 0), ' ');
    kvoConsoleWrite(fmt::format("\r{} [{}>{}] ({}%)", padRight40(text), filled, blank, whole));
  }
  if (prc == 0) {
    kvoLogInfo("Status: {} Started", text);
  } else if (prc == 100) {
    kvoLogInfo("Status: {} Finished", text);
  }
}

void initStepStatus(std::string_view text) { printStatus(text, 0, true); }

void printCurrStatusProgress(double prc) {
  const std::string text = state().pending;
  printStatus(text, prc);
}

}  // namespace kvo
