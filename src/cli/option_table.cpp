// The declarations of the command line, as data, and the entry of the parser.
#include "cli/args.hpp"

#include <limits>

#include "cli/parser.hpp"
#include "programmer/radio.hpp"

namespace kvo {
namespace cli {
namespace {

constexpr std::string_view LEVEL_CHOICES[] = {"CRITICAL", "FATAL", "ERROR", "WARN",
                                              "WARNING",  "INFO",  "DEBUG", "NOTSET"};
// The radio tables give the choices of --mode and --freq, in their order.
constexpr std::span<const std::string_view> MODE_CHOICES = KVOProgRadio::RAIL_TEST_MODE_NAMES;
constexpr std::span<const std::string_view> FREQ_CHOICES = KVOProgRadio::FREQ_TECH_2_4_GIG_NAMES;
// What the radio test request can carry: one byte each for channel and power, 32 bits of duration.
constexpr IntRange BYTE_RANGE{0, 255};
constexpr IntRange DURATION_RANGE{0, 4294967295LL};

// The true marks the option as required: finish() names it as missing when it was not given. Only
// inspect lists OPTIONAL_DEVICE instead.
constexpr OptionDecl DEVICE{"-d", "--device", ValueKind::Text, {}, std::nullopt, true,
                            "Device file (UNIX) or COM-port (WINDOWS)", &Args::device};
// Defaults are kept as text and go through the same convert() as typed values, so "115200" becomes
// a number only when finish() finds the option unused.
constexpr OptionDecl BAUDRATE{"-b", "--baudrate", ValueKind::Integer, {}, "115200", false,
                              "Baude rate from 9600 to 921600", &Args::baudrate};
// As a short name of several letters it takes an attached value only after "=": "-dbg=INFO" sets
// the level, but "-dbgINFO" is read as "-d" with the value "bgINFO".
constexpr OptionDecl DEBUG{"-dbg", "--debug", ValueKind::Text, LEVEL_CHOICES, "ERROR", false, "Log level",
                           &Args::debug};
constexpr OptionDecl DEBUG_FILENAME{"-dbgo", "--debug_filename", ValueKind::Text, {}, std::nullopt, false,
                                    "Log output file name", &Args::debug_filename};
constexpr OptionDecl DEBUG_FORMAT{"-dbgf", "--debug_format", ValueKind::Text, {}, DEFAULT_DEBUG_FORMAT, false,
                                  "Logging format", &Args::debug_format};
// finish() applies a default without looking it up in the choices, so "PKG" must be kept in step
// with the radio table by hand.
constexpr OptionDecl MODE{"-m", "--mode", ValueKind::Text, MODE_CHOICES, "PKG", false, "Rail test mode",
                          &Args::mode};
// No name is exactly "-f", so that text abbreviates "-fr". "-fr=2P4GHZ" carries its value, but
// "-fr2P4GHZ" is looked up under "-f", finds nothing and ends as unrecognized.
constexpr OptionDecl FREQ{"-fr", "--freq", ValueKind::Text, FREQ_CHOICES, "2P4GHZ", false, "Rail test mode",
                          &Args::freq};
constexpr OptionDecl CHANNEL{"-c", "--channel", ValueKind::Integer, {}, "11", false, "Channel. For most cases",
                             &Args::channel, BYTE_RANGE};
constexpr OptionDecl POWER{"-p", "--power", ValueKind::Integer, {}, "180", false, "Power", &Args::power, BYTE_RANGE};
constexpr OptionDecl TIMEOUT{"-t", "--timeout", ValueKind::Integer, {}, "1000", false, "Timeout in milliseconds",
                             &Args::timeout, DURATION_RANGE};

constexpr OptionDecl HOST{"-H", "--host", ValueKind::Text, {}, std::nullopt, false,
                          "Bridge host (HOST:PORT); absent: this machine", &Args::host};

// The empty short name is dropped by commandLevel(). Being a flag it takes no value: "--json"
// stores true, while "--json=1" is a usage error.
constexpr OptionDecl JSON{"", "--json", ValueKind::Flag, {}, std::nullopt, false,
                          "Write JSON Lines to the standard output, one object per event", &Args::json};

// How a bridge is entered: its secret kept in a file instead of the port name (which other users
// of this host can read), and how its TLS certificate is trusted.
// They are taken only when spelled out, so every abbreviation that worked before still does.
constexpr OptionDecl spelledOut(std::string_view name, ValueKind kind, std::string_view help, ArgsField field) {
  OptionDecl option{"", name, kind, {}, std::nullopt, false, help, field};
  // optionTuples() passes over such an option unless its whole name is given. In radiotest "--t"
  // therefore means --timeout alone; without this mark --token-file and --tls-ca would make it
  // ambiguous.
  option.spelledOut = true;
  return option;
}
constexpr OptionDecl TOKEN_FILE = spelledOut("--token-file", ValueKind::Text,
                                             "File whose first line is the bridge's access secret", &Args::token_file);
constexpr OptionDecl STRICT_TLS =
    spelledOut("--strict-tls", ValueKind::Flag, "Refuse a bridge certificate that is neither pinned nor signed by --tls-ca",
               &Args::strict_tls);
constexpr OptionDecl TLS_CA =
    spelledOut("--tls-ca", ValueKind::Text, "CA certificates (PEM) that sign bridges' certificates", &Args::tls_ca);

// inspect reads an adapter only when it is named.
constexpr OptionDecl OPTIONAL_DEVICE{"-d", "--device", ValueKind::Text, {}, std::nullopt, false,
                                     "Device whose board information places the image (nothing is written)",
                                     &Args::device};
// Gives parseImageWindow() the yes-or-no form that the option's check needs. Only the text is
// stored in Args::window, so whoever wants the three numbers has to parse it again.
bool isImageWindow(std::string_view text) { return parseImageWindow(text).has_value(); }
constexpr OptionDecl WINDOW{"-w",
                            "--window",
                            ValueKind::Text,
                            {},
                            std::nullopt,
                            false,
                            "Image window MIN:MAX:PAGE (0x-hexadecimal or decimal) instead of the adapter's",
                            &Args::window,
                            std::nullopt,
                            "window",
                            isImageWindow};
constexpr std::string_view FOR_CHOICES[] = {"update", "bootloader", "se"};
constexpr OptionDecl FOR{"", "--for", ValueKind::Text, FOR_CHOICES, std::nullopt, false,
                         "The command the file is judged for; absent: bootloader for a package, else update",
                         &Args::forCommand};
// Spelled out only, as the bridge's options: "--fo" stays inspect's --for.
constexpr OptionDecl FORCE =
    spelledOut("--force", ValueKind::Flag, "Write a package for another chip than the adapter's all the same",
               &Args::force);
// Writes the same Args::force as FORCE and differs only in its help. A command must list one of
// the two, not both, or "--force" would be declared twice.
constexpr OptionDecl INSPECT_FORCE =
    spelledOut("--force", ValueKind::Flag, "Judge as bootloader --force would: a package for another chip is taken",
               &Args::force);
// The order of such a list becomes the order of the level's actions, and with it the order in
// which finish() names missing arguments and optionTuples() lists candidates.
constexpr const OptionDecl* INSPECT_OPTIONS[] = {&OPTIONAL_DEVICE, &WINDOW,         &FOR,          &BAUDRATE,
                                                 &DEBUG,           &DEBUG_FILENAME, &DEBUG_FORMAT, &JSON,
                                                 &TOKEN_FILE,      &STRICT_TLS,     &TLS_CA,       &INSPECT_FORCE};

constexpr const OptionDecl* COMMON_OPTIONS[] = {&DEVICE,     &BAUDRATE,   &DEBUG,  &DEBUG_FILENAME, &DEBUG_FORMAT,
                                                &JSON,       &TOKEN_FILE, &STRICT_TLS, &TLS_CA};
// bootloader writes a package: the adapter's chip guards it, unless forced.
constexpr const OptionDecl* BOOTLOADER_OPTIONS[] = {&DEVICE, &BAUDRATE,   &DEBUG,      &DEBUG_FILENAME, &DEBUG_FORMAT,
                                                    &JSON,   &TOKEN_FILE, &STRICT_TLS, &TLS_CA,         &FORCE};
constexpr const OptionDecl* RADIOTEST_OPTIONS[] = {&DEVICE,  &MODE,     &FREQ,  &CHANNEL,        &POWER,
                                                   &TIMEOUT, &BAUDRATE, &DEBUG, &DEBUG_FILENAME, &DEBUG_FORMAT,
                                                   &JSON,    &TOKEN_FILE, &STRICT_TLS, &TLS_CA};

// ports lists devices: no device to name.
constexpr const OptionDecl* PORTS_OPTIONS[] = {&HOST, &DEBUG, &DEBUG_FILENAME, &DEBUG_FORMAT, &JSON, &TOKEN_FILE,
                                               &STRICT_TLS, &TLS_CA};

constexpr PositionalDecl FILENAME{"filename", ValueKind::Text, "Firmware file", &Args::filename};
// uart also takes -b, so the two speeds need separate members: "uart 9600 -b 115200 -d COM3" puts
// 9600 in newBaudrate and 115200 in baudrate.
constexpr PositionalDecl NEW_BAUDRATE{"new", ValueKind::Integer, "Baude rate from 9600 to 921600",
                                      &Args::newBaudrate};

// runSubCommand() finds a row by its full name, so "up" is no abbreviation of update. A row has
// room for one positional, and nullptr means it takes none. The order of the rows is the order in
// which messages list the commands.
constexpr CommandDecl COMMANDS[] = {
    {"info", "Prints board information", Command::Info, nullptr, COMMON_OPTIONS},
    {"update", "Firmware upgrade", Command::Update, &FILENAME, COMMON_OPTIONS, true},
    {"bootloader", "Bootloader upgrade", Command::Bootloader, &FILENAME, BOOTLOADER_OPTIONS, true},
    {"se", "SE Upgrade", Command::Se, &FILENAME, COMMON_OPTIONS, true},
    {"uart", "Set UART speed", Command::Uart, &NEW_BAUDRATE, COMMON_OPTIONS},
    {"radiotest", "Radio test", Command::Radiotest, nullptr, RADIOTEST_OPTIONS, true},
    {"ports", "List serial ports", Command::Ports, nullptr, PORTS_OPTIONS},
    {"inspect", "Image or package file: contents, verdict, placement", Command::Inspect, &FILENAME, INSPECT_OPTIONS},
};

std::string braced(const std::vector<std::string_view>& names) {
  std::string text = "{";
  for (std::size_t i = 0; i < names.size(); ++i) text.append(i ? "," : "").append(names[i]);
  return text + "}";
}

std::vector<std::string_view> commandNames() {
  std::vector<std::string_view> names;
  for (const auto& command : COMMANDS) names.push_back(command.name);
  return names;
}

}  // namespace

std::span<const CommandDecl> commandTable() { return COMMANDS; }

// The placeholder for an action's value, empty when it takes none. The kinds other than Option
// return inside the switch, since option is not set for them and is dereferenced after it.
std::string Action::metavar() const {
  switch (kind) {
    case Kind::Help:
    case Kind::Version:
      return "";
    case Kind::Positional: return std::string(positional->name);
    case Kind::SubCommand: return braced(commandNames());
    case Kind::Option: break;
  }
  if (option->kind == ValueKind::Flag) return "";
  if (!option->choices.empty()) return braced({option->choices.begin(), option->choices.end()});
  // The destination's name in capitals, as argparse makes it ("--token-file": TOKEN_FILE).
  std::string name(option->longName.substr(2));
  // Plain ASCII arithmetic, so the locale has no say: "tls-ca" becomes "TLS_CA". An underscore, as
  // in "debug_format", stays as it is.
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == '-') c = '_';
  }
  return name;
}

// Names the action in error texts: "-d/--device" for an option, "filename" for a positional, and
// the braced command list when the command itself is wrong.
std::string Action::displayName() const {
  if (optionStrings.empty()) return metavar();
  std::string name;
  for (const auto s : optionStrings) name.append(name.empty() ? "" : "/").append(s);
  return name;
}

std::string_view Action::help() const {
  switch (kind) {
    case Kind::Help: return "show this help message and exit";
    case Kind::Version: return "show program's version number and exit";
    case Kind::Option: return option->help;
    case Kind::Positional: return positional->help;
    case Kind::SubCommand: return "";
  }
  return "";
}

// Declares no option of a command, so those must follow the command name. In "-d x info" the "-d"
// is unknown here, and "x" is taken for the command and refused.
Level mainLevel() {
  return {std::string(KVO_PROG),
          KVO_DESCRIPTION,
          {{Action::Kind::Help, {"-h", "--help"}}, {Action::Kind::Version, {"--version"}}, {Action::Kind::SubCommand, {}}}};
}

// The positional goes in ahead of the options, so "update" alone is answered with "filename,
// -d/--device" as missing. Each level gets its own -h, which shows the help of that command.
Level commandLevel(const CommandDecl& command) {
  Level level{std::string(KVO_PROG) + " " + std::string(command.name), "", {{Action::Kind::Help, {"-h", "--help"}}}};
  if (command.positional) level.actions.push_back({Action::Kind::Positional, {}, nullptr, command.positional});
  for (const OptionDecl* option : command.options) {
    std::vector<std::string_view> names;
    if (!option->shortName.empty()) names.push_back(option->shortName);
    names.push_back(option->longName);
    level.actions.push_back({Action::Kind::Option, std::move(names), option});
  }
  return level;
}

}  // namespace cli

// Reads whole numbers as Python's int() does for ASCII text: blanks around, one sign and single
// underscores between digits are allowed. " +1_000 " gives 1000; "0x10", "1__0", "- 5" and "" give
// nothing.
std::optional<std::int64_t> parsePyInt(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  const bool negative = text.front() == '-';
  if (text.front() == '-' || text.front() == '+') text.remove_prefix(1);
  // A lone "+" leaves an empty text. Refusing an underscore at the end also keeps the look at
  // text[i + 1] below inside the text.
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  // Accumulated as a negative number: the int64 range reaches one further below zero.
  std::int64_t value = 0;
  constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      if (text[i + 1] == '_') return std::nullopt;  // the last character is no underscore
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests the next step before doing it, as signed overflow is undefined. With value at
    // -922337203685477580, digit 8 still fits and gives the minimum; for digit 9 the bound is
    // -922337203685477579, so the number is refused.
    if (value < (min + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  // Without a sign 9223372036854775808 also ends at the minimum, whose negation does not fit; with
  // "-" it is valid.
  if (!negative && value == min) return std::nullopt;
  return negative ? value : -value;
}

namespace {

// Takes neither sign, blank nor underscore, unlike parsePyInt().
std::optional<std::uint64_t> parseWindowNumber(std::string_view text) {
  // Eighteen characters are "0x" and 16 hexadecimal digits, just filling 64 bits, or 18 decimal
  // digits, below 10^18. So the sum in the loop cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  // A bare "0x" is too short to count as hexadecimal and fails below on the "x".
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  std::uint64_t value = 0;
  for (std::size_t i = hex ? 2 : 0; i < text.size(); ++i) {
    const char c = text[i];
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
  }
  // Any window value is a signed 64-bit number; the window's rule bounds it further.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return value;
}

}  // namespace

// "0x4000:0x80000:2048" splits into 16384, 524288 and 2048 before the rule is applied. Both colons
// are required, and a third one ends up in the page text, where it is no digit and fails the
// whole.
std::optional<ImageWindow> parseImageWindow(std::string_view text) {
  const auto first = text.find(':');
  const auto second = first == std::string_view::npos ? std::string_view::npos : text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto lo = parseWindowNumber(text.substr(0, first));
  const auto hi = parseWindowNumber(text.substr(first + 1, second - first - 1));
  const auto page = parseWindowNumber(text.substr(second + 1));
  if (!lo || !hi || !page) return std::nullopt;
  const ReportedWindow window{static_cast<std::int64_t>(*lo), static_cast<std::int64_t>(*hi),
                              static_cast<std::int64_t>(*page)};
  // The rule an adapter's window is judged by; by hand there must be room for a page.
  if (windowFault(window) != WindowFault::NONE) return std::nullopt;
  return ImageWindow{*lo, *hi, *page};
}

// argv must start after the program name, since the first plain argument is taken for the command.
// Help and version also come back as a ParseOutcome, with status 0, so the caller gets no Args in
// that case.
std::variant<Args, ParseOutcome> parseArgs(const std::vector<std::string>& argv) {
  const cli::Level level = cli::mainLevel();
  Args args;
  auto result = cli::parseLevel(level, argv, args);
  if (auto* outcome = std::get_if<ParseOutcome>(&result)) return std::move(*outcome);
  // Leftovers from both levels are reported together and last: a missing --device is reported
  // before a stray argument.
  const auto& extras = std::get<std::vector<std::string>>(result);
  if (extras.empty()) return args;
  std::string message = "unrecognized arguments:";
  for (const auto& extra : extras) message.append(" ").append(extra);
  return ParseOutcome{2, "", cli::formatUsage(level) + level.prog + ": error: " + message + "\n",
                      ParseOutcome::Ending::Usage, message};
}

}  // namespace kvo
