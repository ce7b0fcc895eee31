// Dispatch to the handlers, the logging set-up they share and the platform banner.
#include "cli/commands.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/json_reporter.hpp"
#include "cli/parser.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_bridge.hpp"
#include "common/kvo_platform.hpp"
#include "common/kvo_serialport.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {
namespace {

struct Handler {
  Command command;
  int (*run)(const Args&);
  std::string_view name;  // the sub-command, as the structured result names it
  bool stopsByItself;     // handles the stop signals itself (closes the port, says how far it got)
};

constexpr Handler HANDLERS[] = {
    {Command::Banner, dummyFunc, "", false},
    {Command::Info, infoFunc, "info", false},
    {Command::Update, updateFunc, "update", true},
    {Command::Bootloader, bootloaderFunc, "bootloader", true},
    {Command::Se, seFunc, "se", true},
    {Command::Uart, uartFunc, "uart", false},
    {Command::Radiotest, radiotestFunc, "radiotest", true},
    {Command::Ports, portsFunc, "ports", false},
    {Command::Inspect, inspectFunc, "inspect", false},
};

}  // namespace

bool setupLogging(const Args& args) {
  const auto threshold = kvoLevelByName(args.debug);
  std::string why = "The log level " + args.debug + " is not one the log knows";
  if (threshold && kvoLogConfigure(*threshold, args.debug_format, args.debug_filename, &why)) return true;
  // The console shows nothing of it; a structured result still says why the run failed.
  kvoReporter().outcome("failed", why);
  return false;
}

namespace {

// What to do about a port that would not open, from the reason's text.
std::string openHint(const std::string& why) {
  if (why.find("Permission denied") != std::string::npos) {
    return "; your user may open serial ports once it is in the dialout group (sudo usermod -aG dialout $USER, "
           "then log in again)";
  }
  if (why.find("No such file or directory") != std::string::npos || why.find("no such device") != std::string::npos) {
    return "; kvo_open_thread ports lists the serial ports";
  }
  if (why.find("in use") != std::string::npos) return "; close the program that holds it";
  return "";
}

}  // namespace

bool connectAdapter(OpenThreadClass& ot, const std::string& device, int baudrate) {
  if (ot.connect(device, baudrate)) return true;
  // The record that names the device and what to do is the run's reason, not the connection's
  // bare "Connect port fail" before it.
  std::string reason;
  if (ot.isConnected()) {
    reason = fmt::format("No valid answer from the adapter on {} at {} bit/s", bridge::portNameForLog(device), baudrate);
    kvoLogCritical("{}", reason);
  } else if (!Port::lastOpenFailure().empty()) {
    const std::string& why = Port::lastOpenFailure();
    reason = fmt::format("Cannot open {}: {}{}", bridge::portNameForLog(device), why, openHint(why));
    kvoLogError("{}", reason);
  }
  if (!reason.empty()) kvoReporter().outcome("failed", reason);
  return false;
}

bool emptyImageFile(const std::string& filename) {
  std::error_code ec;
  const auto status = std::filesystem::status(filename, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  const auto size = std::filesystem::file_size(filename, ec);
  if (ec || size != 0) return false;
  logEmptyImage(filename);
  return true;
}

void logGenericFirmware(const std::string& device, std::string_view command) {
  kvoLogError("The adapter on {} runs generic firmware without the vendor properties that {} needs",
              bridge::portNameForLog(device), command);
}

bool speedUsable(std::int64_t speed) {
  const char* why = nullptr;
  if (speed <= 0) {
    why = "a speed must be positive";
  } else if (speed > 0xFFFFFFFF) {
    why = "it does not fit 32 bits";
  } else if (!Port::speedSupported(speed)) {
    why = "a serial line of this system cannot be set to it";
  }
  if (why == nullptr) return true;
  kvoLogCritical("Speed {} bit/s cannot be used: {}; nothing was sent to the adapter", speed, why);
  return false;
}

std::string makeAbsolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) return path;  // no current directory (it was removed): the name as given
  absolute = absolute.lexically_normal();
  // "/x/y/" names the directory "/x/y"; a root ("/", "C:\") keeps its separator.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute.string();
}

std::string bannerText() {
  const std::string system = platform::systemName();
  return fmt::format("*** Platform: {} Version: {:02X}.{:02X}.{:02X}.{:02X} ***\n", system, (MY_VERSION >> 24) & 0xFF,
                     (MY_VERSION >> 16) & 0xFF, (MY_VERSION >> 8) & 0xFF, MY_VERSION & 0xFF);
}

int dummyFunc(const Args&) {
  kvoConsoleWrite(bannerText());
  return 0;
}

Session::~Session() {
  if (_json) kvoSetReporter(nullptr);
}

JsonReporter& Session::startJson(std::string_view command) {
  _json = makeJsonReporter();
  _command = command;
  kvoSetReporter(_json.get());
  return *_json;
}

void Session::finish(int exitStatus) {
  if (!_json) return;
  // "interrupted" goes with a signal's status only: a run that failed on its own before the stop
  // came keeps its failure.
  _json->finish(_command, exitStatus, InterruptScope::interrupted() && exitStatus == InterruptScope::exitStatus());
  kvoSetReporter(nullptr);
  _json.reset();
}

int runCommand(Session& session, const Args& args) {
  // Every remote port of the run speaks TLS this way.
  bridge::setBridgeTlsSettings({args.strict_tls, args.tls_ca.value_or("")});
  const auto handler = std::find_if(std::begin(HANDLERS), std::end(HANDLERS),
                                    [&](const Handler& h) { return h.command == args.command; });
  if (handler == std::end(HANDLERS)) return -1;
  bridge::setAccessSettings({args.token_file});
  if (!args.json) return handler->run(args);
  JsonReporter& json = session.startJson(handler->name);
  if (handler->stopsByItself) return handler->run(args);
  // A script still gets its result when a stop signal ends a command that has no stop handling
  // of its own: waits for answers end at the signal, the flow ends without reporting what it did
  // not read, and the status is the signal's.
  InterruptScope interrupt;
  InterruptibleWaits interruptible;
  const int status = handler->run(args);
  if (!InterruptScope::interrupted()) return status;
  kvoConsoleEndLine();
  const std::string reason = fmt::format("{} during {}", InterruptScope::cause(), handler->name);
  kvoLogCritical("{}", reason);
  json.outcome("interrupted", reason);
  return InterruptScope::exitStatus();
}

bool wantsJson(const std::vector<std::string>& arguments) {
  for (const std::string& arg : arguments) {
    if (arg == "--") break;
    // Any abbreviation the parser would take counts too.
    if (arg.size() >= 3 && std::string_view("--json").starts_with(arg)) return true;
  }
  return false;
}

void reportParseEnd(const ParseOutcome& outcome, const std::vector<std::string>& arguments) {
  std::string_view command;
  for (const std::string& arg : arguments) {
    if (arg == "--") break;
    for (const auto& decl : cli::commandTable()) {
      if (decl.name == arg) command = decl.name;
    }
    if (!command.empty()) break;
  }
  const auto json = makeJsonReporter();
  switch (outcome.ending) {
    case ParseOutcome::Ending::Help:
      json->record("", {{"event", "help"}, {"text", outcome.out}});
      break;
    case ParseOutcome::Ending::Version:
      json->record("", {{"event", "version"},
                        {"kind", "program"},
                        {"version_text", KVO_VERSION_TEXT},
                        {"text", outcome.out}});
      break;
    case ParseOutcome::Ending::Usage:
      json->outcome("usage", outcome.message);
      break;
  }
  json->finish(command, outcome.exitCode, false);
}

}  // namespace kvo
