// Dispatch to the handlers, the logging set-up they share and the platform banner.
#include "cli/commands.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "cli/json_reporter.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_platform.hpp"
#include "common/kvo_serialport.hpp"
#include "common/kvo_serialport/bridge_text.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {
namespace {

struct Handler {
  Command command;
  int (*run)(const Args&);
  std::string_view name;  // the sub-command, as the structured result names it
};

constexpr Handler HANDLERS[] = {
    {Command::Banner, dummyFunc, ""},
    {Command::Info, infoFunc, "info"},
    {Command::Update, updateFunc, "update"},
    {Command::Bootloader, bootloaderFunc, "bootloader"},
    {Command::Se, seFunc, "se"},
    {Command::Uart, uartFunc, "uart"},
    {Command::Radiotest, radiotestFunc, "radiotest"},
    {Command::Ports, portsFunc, "ports"},
    {Command::Inspect, inspectFunc, "inspect"},
};

}  // namespace

bool setupLogging(const Args& args) {
  const auto threshold = kvoLevelByName(args.debug);
  return threshold && kvoLogConfigure(*threshold, args.debug_format, args.debug_filename);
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
  if (ot.isConnected()) {
    kvoLogCritical("No valid answer from the adapter on {} at {} bit/s", bridge::portNameForLog(device), baudrate);
  } else if (!Port::lastOpenFailure().empty()) {
    const std::string& why = Port::lastOpenFailure();
    kvoLogError("Cannot open {}: {}{}", bridge::portNameForLog(device), why, openHint(why));
  }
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

namespace {
// The structured output of the run, from the start of its handler to reportRunEnd.
std::unique_ptr<JsonReporter> g_json;
std::string_view g_commandName;
}  // namespace

int runCommand(const Args& args) {
  const auto handler = std::find_if(std::begin(HANDLERS), std::end(HANDLERS),
                                    [&](const Handler& h) { return h.command == args.command; });
  if (handler == std::end(HANDLERS)) return -1;
  if (args.json) {
    g_json = makeJsonReporter();
    g_commandName = handler->name;
    kvoSetReporter(g_json.get());
  }
  return handler->run(args);
}

void reportRunEnd(int exitStatus) {
  if (!g_json) return;
  g_json->finish(g_commandName, exitStatus, exitStatus != 0 && InterruptScope::interrupted());
  kvoSetReporter(nullptr);
  g_json.reset();
}

}  // namespace kvo
