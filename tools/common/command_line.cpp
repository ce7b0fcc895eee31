/*
 * Turns number texts into bounded integers, and the outcome of reading a command line into a
 * decision to run or exit. Nothing is printed here: the caller gets the texts and the exit status.
 */
#include "command_line.hpp"

#include <charconv>

#include "kvo_version.hpp"

namespace kvo::tools {

std::optional<std::uint64_t> parseNumber(std::string_view text, std::uint64_t max) {
  int base = 10;
  // A bare "0x" is too short for this branch, so it is read as decimal, stops at the x and is
  // refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  // Text left over refuses the whole number: "12a" stops after 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return v;
}

CommandLineEnd endOfReading(const CommandLineRead& read, const ProgramTexts& texts) {
  const std::string error = texts.name + ": error: ";
  switch (read.outcome) {
    case CommandLineRead::READ:
      return {true, 0, {}, {}};
    case CommandLineRead::HELP:
      return {false, 0, texts.help, {}};
    case CommandLineRead::VERSION:
      return {false, 0, texts.name + " " + KVO_VERSION_TEXT + "\n", {}};
    case CommandLineRead::UNKNOWN:
      if (texts.helpOnUnknown) return {false, 2, {}, texts.help + error + "unknown option " + read.argument + "\n"};
      return {false, 2, {}, error + "unknown option " + read.argument + " (see --help)\n"};
    case CommandLineRead::REFUSED:
      // Leaves the switch for the shared error return below, with exit status 2.
      break;
  }
  return {false, 2, {}, error + read.reason + "\n"};
}

}  // namespace kvo::tools
