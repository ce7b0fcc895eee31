// The command handlers of kvo_open_thread, the shared logging set-up and the dispatch.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/args.hpp"
#include "cli/json_reporter.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_serialport.hpp"
#include "kvo_version.hpp"

namespace kvo {

// The tool's own version, shown by the banner as four bytes, most significant first.
inline constexpr std::uint32_t MY_VERSION = KVO_VERSION_NUMBER;
// Serial API command numbers of the radio test's second phase.
inline constexpr std::uint8_t FUNC_ID_SERIAL_API_SOFT_RESET = 8;
inline constexpr std::uint8_t FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER = 43;

// How the run reaches a serial bridge, from the command line.
struct BridgeSettings {
  bool strictTls = false;                // refuse a certificate neither pinned nor signed by tlsCa
  std::string tlsCa;                     // CA certificates (PEM file); empty: none
  std::optional<std::string> tokenFile;  // the file that holds the access secret
};

// What a handler is given: where the run reports (the console's text or the session's JSON Lines),
// the run's stop request (the stop signals' flag, a test's own) and the bridge settings of the
// command line. runCommand makes it; it outlives every connection a handler makes with it.
class Run {
 public:
  Run(Reporter& reporter, StopSource stop, BridgeSettings bridge = {})
      : reporter(reporter), stop(stop), bridge(std::move(bridge)) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  Reporter& reporter;
  const StopSource stop;
  const BridgeSettings bridge;

  // The rule of the run's framers: a wait for an answer ends at the stop request while an
  // InterruptibleWaits scope of this run lives; elsewhere an answer in flight is waited for, so
  // that a chunk being written completes before the flow stops.
  std::function<bool()> waitRule() const {
    return [this] { return _interruptibleWaits > 0 && stop.stopRequested(); };
  }

 private:
  friend class InterruptibleWaits;
  int _interruptibleWaits = 0;  // scopes alive; the handler's thread only
};

// While it lives, the run's waits for an answer give up as soon as the stop request came (the
// reconnect wait, where nothing is lost by it).
class InterruptibleWaits {
 public:
  explicit InterruptibleWaits(Run& run) : _run(run) { ++_run._interruptibleWaits; }
  ~InterruptibleWaits() { --_run._interruptibleWaits; }
  InterruptibleWaits(const InterruptibleWaits&) = delete;
  InterruptibleWaits& operator=(const InterruptibleWaits&) = delete;

 private:
  Run& _run;
};

// The first step of every handler: threshold from debug, layout from debug_format, destination
// debug_filename (appended, created when missing) or the standard error stream. False when the
// file cannot be opened or the layout is refused; nothing is printed then (the structured result
// on reporter carries the reason) and the handler ends with -1.
bool setupLogging(Reporter& reporter, const Args& args);

// path made absolute against the current directory and normalised ("a/../b" is "b"); the file
// need not exist. An empty path gives the current directory.
std::string makeAbsolute(const std::string& path);

// A speed from the command line as the port takes it. The parser accepts any 64-bit integer; one
// that does not fit is given as -1, which the port refuses, instead of being cut to a speed that
// happens to work.
inline int lineSpeed(std::int64_t speed) {
  return speed >= 0 && speed <= 0x7FFFFFFF ? static_cast<int>(speed) : -1;
}

// ERROR record: the adapter on device runs generic firmware, without the vendor properties the
// command needs.
void logGenericFirmware(const std::string& device, std::string_view command);

// Checks a speed from the command line before anything is sent: positive, within 32 bits and one
// that the line can be set to. A CRITICAL record names the speed and why it cannot be used.
bool speedUsable(std::int64_t speed);

// True, after the CRITICAL record of logEmptyImage, when filename names a regular file of 0 bytes:
// an image that is refused before the port opens. Any other file (missing, unreadable, a pipe) is
// judged when it is read.
bool emptyImageFile(const std::string& filename);

class OpenThreadClass;

// A command flow's first connect. When the line opened but the adapter gave no valid answer to its
// reset (silence, another speed, frames that fail their check), a CRITICAL record says so: the
// connection itself reports only the result, and an operator would see nothing but the status.
// A line that did not open gets an ERROR record with its reason and what to do about its kind
// (openFailureAdvice). Either reason goes to reporter as the run's outcome.
bool connectAdapter(Reporter& reporter, OpenThreadClass& ot, const std::string& device, int baudrate);

// What a user can do about a port that did not open, as the record's tail: "; close the program
// that holds it", or "" when the kind has no advice.
std::string_view openFailureAdvice(OpenFailureKind kind);

// "*** Platform: Linux Version: 00.00.00.04 ***" with its line end.
std::string bannerText();

// Handlers: each takes the run and the parsed record and gives the exit status, 0 or -1 (255 to a
// POSIX shell), or a stop request's status.
int dummyFunc(Run& run, const Args& args);  // the banner, when no sub-command was given
int infoFunc(Run& run, const Args& args);
int updateFunc(Run& run, const Args& args);
int bootloaderFunc(Run& run, const Args& args);
int seFunc(Run& run, const Args& args);
int uartFunc(Run& run, const Args& args);
int radiotestFunc(Run& run, const Args& args);
// Lists the serial ports of this machine or of a bridge host, one per line (portLine).
int portsFunc(Run& run, const Args& args);
int inspectFunc(Run& run, const Args& args);

// One run of the tool, made in main before the command line is parsed: its structured output
// (with --json), the sub-command that output names, and the stop request the run ends at.
class Session {
 public:
  // stop: main's is the stop signals' (signalStopSource); a default one never stops.
  explicit Session(StopSource stop = {}) : _stop(stop) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const StopSource& stop() const { return _stop; }

  // From now on the run reports as JSON Lines, for the sub-command command ("" for none).
  JsonReporter& startJson(std::string_view command);
  // Ends the structured output with its result event (exit status as the shell sees it); does
  // nothing without --json, or when it was ended already.
  void finish(int exitStatus);

 private:
  StopSource _stop;
  std::unique_ptr<JsonReporter> _json;  // the structured output, from startJson to finish
  std::string_view _command;
};

// Makes the run and runs the handler of the sub-command; with --json its reports go out as JSON
// Lines through session, else as the console's text.
int runCommand(Session& session, const Args& args);
// True when the command line asks for JSON Lines (--json or an abbreviation of it anywhere before
// "--"), whether or not it parses.
bool wantsJson(const std::vector<std::string>& arguments);
// A run that the command line ended, as JSON Lines: the help or version text as an event, then the
// result ("usage" with the parser's message for a usage error, status 2).
void reportParseEnd(const ParseOutcome& outcome, const std::vector<std::string>& arguments);

struct PortRecord;
// "name\tvid:pid\tserial\tdescription\n", vid and pid as 4 hexadecimal digits ("----" when the
// bridge gave none), "(none)" for a USB device without a serial number.
std::string portLine(const PortRecord& port);

}  // namespace kvo
