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

using Handler = int (*)(Run&, const Args&);

// The code of each sub-command. What the tool declares about one (its name, options, how it stops)
// is in the parser's table (cli::commandTable); a command without a case here stops the build.
Handler handlerOf(Command command) {
  switch (command) {
    case Command::Banner:
      return dummyFunc;
    case Command::Info:
      return infoFunc;
    case Command::Update:
      return updateFunc;
    case Command::Bootloader:
      return bootloaderFunc;
    case Command::Se:
      return seFunc;
    case Command::Uart:
      return uartFunc;
    case Command::Radiotest:
      return radiotestFunc;
    case Command::Ports:
      return portsFunc;
    case Command::Inspect:
      return inspectFunc;
  }
  return nullptr;
}

// The banner's run: no sub-command, no name in the structured result.
constexpr cli::CommandDecl BANNER{"", "", Command::Banner, nullptr, {}};

const cli::CommandDecl* declarationOf(Command command) {
  if (command == Command::Banner) return &BANNER;
  for (const auto& decl : cli::commandTable()) {
    if (decl.command == command) return &decl;
  }
  return nullptr;
}

}  // namespace

bool setupLogging(Reporter& reporter, const Args& args) {
  const auto threshold = kvoLevelByName(args.debug);
  std::string why = "The log level " + args.debug + " is not one the log knows";
  if (threshold && kvoLogConfigure(*threshold, args.debug_format, args.debug_filename, &why)) return true;
  // The console shows nothing of it; a structured result still says why the run failed.
  reporter.outcome("failed", why);
  return false;
}

std::string_view openFailureAdvice(OpenFailureKind kind) {
  switch (kind) {
    case OpenFailureKind::NO_PERMISSION:
      return "; your user may open serial ports once it is in the dialout group (sudo usermod -aG dialout $USER, "
             "then log in again)";
    case OpenFailureKind::NO_DEVICE:
      return "; kvo_open_thread ports lists the serial ports";
    case OpenFailureKind::IN_USE:
      return "; close the program that holds it";
    case OpenFailureKind::OTHER:
      break;
  }
  return "";
}

bool connectAdapter(Reporter& reporter, OpenThreadClass& ot, const std::string& device, int baudrate) {
  if (ot.connect(device, baudrate)) return true;
  // The record that names the device and what to do is the run's reason, not the connection's
  // bare "Connect port fail" before it.
  std::string reason;
  if (ot.isConnected()) {
    reason = fmt::format("No valid answer from the adapter on {} at {} bit/s", bridge::portNameForLog(device), baudrate);
    kvoLogCritical("{}", reason);
  } else if (const auto& failure = ot.openFailure(); failure && !failure->text.empty()) {
    reason = fmt::format("Cannot open {}: {}{}", bridge::portNameForLog(device), failure->text,
                         openFailureAdvice(failure->kind));
    kvoLogError("{}", reason);
  }
  if (!reason.empty()) reporter.outcome("failed", reason);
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

int dummyFunc(Run&, const Args&) {
  kvoConsoleWrite(bannerText());
  return 0;
}

JsonReporter& Session::startJson(std::string_view command) {
  _json = makeJsonReporter();
  _command = command;
  return *_json;
}

void Session::finish(int exitStatus) {
  if (!_json) return;
  // "interrupted" goes with a signal's status only: a run that failed on its own before the stop
  // came keeps its failure.
  _json->finish(_command, exitStatus, _stop.stopRequested() && exitStatus == _stop.exitStatus());
  _json.reset();
}

int runCommand(Session& session, const Args& args) {
  const cli::CommandDecl* decl = declarationOf(args.command);
  const Handler handler = handlerOf(args.command);
  if (decl == nullptr || handler == nullptr) return -1;
  BridgeSettings bridgeSettings{args.strict_tls, args.tls_ca.value_or(""), args.token_file};
  // The bridge library takes them once per run, for every remote port the run opens.
  bridge::setBridgeTlsSettings({bridgeSettings.strictTls, bridgeSettings.tlsCa});
  bridge::setAccessSettings({bridgeSettings.tokenFile});
  if (!args.json) {
    Run run(consoleReporter(), session.stop(), std::move(bridgeSettings));
    return handler(run, args);
  }
  JsonReporter& json = session.startJson(decl->name);
  Run run(json, session.stop(), std::move(bridgeSettings));
  if (decl->stopsByItself) return handler(run, args);
  // A script still gets its result when a stop signal ends a command that has no stop handling
  // of its own: waits for answers end at the signal, the flow ends without reporting what it did
  // not read, and the status is the signal's.
  InterruptScope interrupt;
  InterruptibleWaits interruptible(run);
  const int status = handler(run, args);
  if (!run.stop.stopRequested()) return status;
  kvoConsoleEndLine();
  const std::string reason = fmt::format("{} during {}", run.stop.cause(), decl->name);
  kvoLogCritical("{}", reason);
  json.outcome("interrupted", reason);
  return run.stop.exitStatus();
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
