// The command line of kvo_open_thread: the parsed-argument record and the parser that fills it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "open_thread/image_window.hpp"

namespace kvo {

inline constexpr std::string_view KVO_PROG = "kvo_open_thread";
inline constexpr std::string_view KVO_DESCRIPTION = "Kavora OpenThread Serial Tool";
inline constexpr std::string_view DEFAULT_DEBUG_FORMAT = "%(levelname)-8s [%(asctime)s]  %(message)s";

// The handler a run executes (`func`); Banner when no sub-command was given.
enum class Command { Banner, Info, Update, Bootloader, Se, Uart, Radiotest, Ports, Inspect };

// Parsed-argument record, one per run. Field names follow the long option names, except the
// positional `new` of uart, which is newBaudrate because new is a C++ keyword. Fields a
// sub-command does not declare keep these values.
struct Args {
  Command command = Command::Banner;
  std::string device;                         // port name exactly as typed
  std::int64_t baudrate = 115200;             // bit/s
  std::string debug = "ERROR";                // a level name
  std::optional<std::string> debug_filename;  // absent: the standard error stream
  std::string debug_format{DEFAULT_DEBUG_FORMAT};
  std::string filename;                       // update, bootloader, se
  std::int64_t newBaudrate = 0;               // uart: bit/s to switch the adapter to
  std::string mode = "PKG";                   // radiotest
  std::string freq = "2P4GHZ";                // radiotest
  std::int64_t channel = 11;                  // radiotest
  std::int64_t power = 180;                   // radiotest
  std::int64_t timeout = 1000;                // radiotest, milliseconds
  std::optional<std::string> host;            // ports: the bridge's host; absent: this machine
  bool json = false;                          // JSON Lines instead of the console's text
  std::optional<std::string> window;          // inspect: "MIN:MAX:PAGE"; absent: the adapter's or none
  std::optional<std::string> forCommand;      // inspect --for: update, bootloader or se; absent: by the file
  bool force = false;                         // bootloader, inspect: take a package for another chip
  std::optional<std::string> token_file;      // file holding a bridge's access secret
  bool strict_tls = false;                    // refuse a bridge certificate neither pinned nor signed by tls_ca
  std::optional<std::string> tls_ca;          // CA certificates that sign bridges' certificates
};

// "MIN:MAX:PAGE", each decimal or 0x-hexadecimal, a window without fault by windowFault (MIN <=
// MAX < 2^32, PAGE a power of two no larger than the window). Nothing for anything else.
std::optional<ImageWindow> parseImageWindow(std::string_view text);

// A run that ends in the parser: help (exit status 0, text for the standard output) or a usage
// error (exit status 2, usage line and message for the standard error stream).
struct ParseOutcome {
  enum class Ending { Help, Version, Usage };
  int exitCode = 0;
  std::string out;
  std::string err;
  Ending ending = Ending::Help;
  std::string message;  // a usage error's message, without the usage line
};

// Parses the process arguments (without the program name) the way Python's argparse does:
// sub-commands, abbreviated long options, "-dVALUE" and "--opt=VALUE", "--" ending the options.
// Pure: prints nothing and never exits.
std::variant<Args, ParseOutcome> parseArgs(const std::vector<std::string>& argv);

// Python's int() of a text: blanks around it, an optional sign, decimal digits with single
// underscores between them. Nothing for anything else or a value beyond 64 bits.
std::optional<std::int64_t> parsePyInt(std::string_view text);

}  // namespace kvo
