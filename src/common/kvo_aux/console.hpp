// The console: fixed-width step lines and running lines on the standard output, written through
// one sink whose first failure is remembered.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kvo {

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

}  // namespace kvo
