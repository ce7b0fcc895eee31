// The command lines of the adapter emulator and the serial bridge: each program declares its
// options in one table, each option writing one field of the program's settings, and both read
// numbers with one parser. Written by hand rather than with Boost.Program_options: the programs'
// usage and error texts stay exactly as scripts, tests and the man pages know them, and that
// library words and lays out its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvo::tools {

// An integer in decimal or with a 0x (or 0X) prefix, within [0, max]; nothing for anything else (a
// sign, a space, an empty text, a number past max).
std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max);

// Sets field to the number in text when it is one within [min, max]; false otherwise, leaving
// field as it was.
template <typename T>
bool setNumber(T& field, std::string_view text, std::uint64_t max, std::uint64_t min = 0) {
  const auto n = parseNumber(text, max);
  if (!n || *n < min) return false;
  field = static_cast<T>(*n);
  return true;
}

// One line of a program's table of options.
template <typename Settings>
struct Option {
  const char* name;   // "--baud"
  const char* value;  // the value's name in the help ("BPS"); nullptr: a switch without value
  const char* help;
  // Writes the value (empty for a switch) into the settings; false refuses it.
  std::function<bool(Settings&, const std::string&)> apply;
  bool fault = false;  // a fault for testing clients, listed apart in the help
};

// A program's settings from its command line, or the exit status and the text to show instead: help
// or version on the standard output, errors on the standard error stream.
template <typename Settings>
struct ParsedCommandLine {
  std::optional<Settings> options;
  int exitCode = 0;
  std::string out, err;
};

// What reading a command line came to.
struct CommandLineRead {
  enum Outcome {
    READ,     // every argument applied
    HELP,     // -h or --help came first among what was left
    VERSION,  // --version did
    UNKNOWN,  // an argument that names no option
    REFUSED,  // an option without its value, or with one it refuses
  };
  Outcome outcome = READ;
  std::string argument;  // UNKNOWN: the argument as given
  std::string reason;    // REFUSED: "--baud needs a value", "bad value for --baud: x"
};

// Applies the arguments to settings in order, up to the first that ends the reading (help, version,
// an unknown option, a refused value). An option's value is the next argument; with inlineValues
// also the text after "=" in the same one ("--port=80"), which a switch ignores.
template <typename Settings>
CommandLineRead readCommandLine(const std::vector<Option<Settings>>& table, const std::vector<std::string>& args,
                                Settings& settings, bool inlineValues) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return {CommandLineRead::HELP, {}, {}};
    if (args[i] == "--version") return {CommandLineRead::VERSION, {}, {}};
    std::string name = args[i];
    std::optional<std::string> value;
    if (const auto eq = name.find('='); inlineValues && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option<Settings>* option = nullptr;
    for (const auto& o : table) {
      if (name == o.name) option = &o;
    }
    if (option == nullptr) return {CommandLineRead::UNKNOWN, args[i], {}};
    if (option->value != nullptr && !value) {
      if (i + 1 >= args.size()) return {CommandLineRead::REFUSED, {}, name + " needs a value"};
      value = args[++i];
    }
    if (!option->apply(settings, value.value_or(""))) {
      return {CommandLineRead::REFUSED, {}, "bad value for " + name + ": " + value.value_or("")};
    }
  }
  return {};
}

// How a program words the end of reading its command line when it does not go on to run.
struct ProgramTexts {
  std::string name;  // "kvo_serial_bridge": the version line's first word and the errors' prefix
  std::string help;  // the text -h and --help show
  // An unknown option: the help text goes to the standard error stream before the error (true),
  // or the error ends with " (see --help)" (false).
  bool helpOnUnknown = false;
};

// What reading a command line means for the program: it runs, or it ends with exitCode after
// showing out (help, version: 0) or err (an unknown option, a refused value: 2, "NAME: error: ...").
struct CommandLineEnd {
  bool run = false;
  int exitCode = 0;
  std::string out, err;
};
CommandLineEnd endOfReading(const CommandLineRead& read, const ProgramTexts& texts);

// The settings read, or how the program ends instead (endOfReading).
template <typename Settings>
ParsedCommandLine<Settings> parsedCommandLine(const CommandLineRead& read, Settings settings,
                                              const ProgramTexts& texts) {
  CommandLineEnd end = endOfReading(read, texts);
  if (end.run) return {std::move(settings), 0, {}, {}};
  return {std::nullopt, end.exitCode, std::move(end.out), std::move(end.err)};
}

}  // namespace kvo::tools
