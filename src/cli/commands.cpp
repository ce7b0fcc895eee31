// Dispatch to the handlers, the logging set-up they share and the platform banner.
#include "cli/commands.hpp"

#include <sys/utsname.h>

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/kvo_aux.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {
namespace {

struct Handler {
  Command command;
  int (*run)(const Args&);
};

constexpr Handler HANDLERS[] = {
    {Command::Banner, dummyFunc},         {Command::Info, infoFunc},
    {Command::Update, updateFunc},        {Command::Bootloader, bootloaderFunc},
    {Command::Se, seFunc},                {Command::Uart, uartFunc},
    {Command::Radiotest, radiotestFunc},  {Command::Ports, portsFunc},
};

}  // namespace

bool setupLogging(const Args& args) {
  const auto threshold = kvoLevelByName(args.debug);
  return threshold && kvoLogConfigure(*threshold, args.debug_format, args.debug_filename);
}

bool connectAdapter(OpenThreadClass& ot, const std::string& device, int baudrate) {
  if (ot.connect(device, baudrate)) return true;
  if (ot.isConnected()) kvoLogCritical("No valid answer from the adapter on {} at {} bit/s", device, baudrate);
  return false;
}

std::string makeAbsolute(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path.empty() ? "." : path, ec);
  if (ec) return path;  // no current directory (it was removed): the name as given
  absolute = absolute.lexically_normal();
  std::string text = absolute.string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string bannerText() {
  utsname names{};
  const char* platform = ::uname(&names) == 0 ? names.sysname : "";
  return fmt::format("*** Platform: {} Version: {:02X}.{:02X}.{:02X}.{:02X} ***\n", platform, (MY_VERSION >> 24) & 0xFF,
                     (MY_VERSION >> 16) & 0xFF, (MY_VERSION >> 8) & 0xFF, MY_VERSION & 0xFF);
}

int dummyFunc(const Args&) {
  kvoConsoleWrite(bannerText());
  return 0;
}

int runCommand(const Args& args) {
  for (const auto& handler : HANDLERS) {
    if (handler.command == args.command) return handler.run(args);
  }
  return -1;
}

}  // namespace kvo
