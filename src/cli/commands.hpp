// The command handlers of kvo_open_thread, the shared logging set-up and the dispatch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "cli/json_reporter.hpp"
#include "kvo_version.hpp"

namespace kvo {

// The tool's own version, shown by the banner as four bytes, most significant first.
inline constexpr std::uint32_t MY_VERSION = KVO_VERSION_NUMBER;
// Serial API command numbers of the radio test's second phase.
inline constexpr std::uint8_t FUNC_ID_SERIAL_API_SOFT_RESET = 8;
inline constexpr std::uint8_t FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER = 43;

// The first step of every handler: threshold from debug, layout from debug_format, destination
// debug_filename (appended, created when missing) or the standard error stream. False when the
// file cannot be opened or the layout is refused; nothing is printed then (the structured result
// carries the reason) and the handler ends with -1.
bool setupLogging(const Args& args);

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
bool connectAdapter(OpenThreadClass& ot, const std::string& device, int baudrate);

// "*** Platform: Linux Version: 00.00.00.04 ***" with its line end.
std::string bannerText();

// Handlers: each takes the parsed record and gives the exit status, 0 or -1 (255 to a POSIX shell).
int dummyFunc(const Args& args);  // the banner, when no sub-command was given
int infoFunc(const Args& args);
int updateFunc(const Args& args);
int bootloaderFunc(const Args& args);
int seFunc(const Args& args);
int uartFunc(const Args& args);
int radiotestFunc(const Args& args);
// Lists the serial ports of this machine or of a bridge host, one per line (portLine).
int portsFunc(const Args& args);
int inspectFunc(const Args& args);

// One run of the tool, made in main and given to each step of the run: its structured output
// (with --json) and the sub-command that output names. The reporter it makes is the run's while
// the session lives.
class Session {
 public:
  Session() = default;
  ~Session();  // the console's text reports again
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // From now on the run reports as JSON Lines, for the sub-command command ("" for none).
  JsonReporter& startJson(std::string_view command);
  // Ends the structured output with its result event (exit status as the shell sees it); does
  // nothing without --json, or when it was ended already.
  void finish(int exitStatus);

 private:
  std::unique_ptr<JsonReporter> _json;  // the structured output, from startJson to finish
  std::string_view _command;
};

// Runs the handler of the sub-command; with --json its reports go out as JSON Lines through
// session.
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
