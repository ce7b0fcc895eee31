// Usage lines and help pages laid out as argparse lays them out on an 80-column terminal: usage
// wrapped under the program name, option help from column 24 or on the next line.
#include <algorithm>
#include <utility>

#include "cli/parser.hpp"

namespace kvo::cli {
namespace {

// Turns the actions of a Level into text, keeping no state between calls. formatUsage sorts them
// into option parts and positional parts and joins them on one line, or has usageLines break the
// two lists when that line is too wide. formatHelp puts this usage first, then measures the
// entries to fix one shared help column, and item lays out each entry on it, with the left side
// from invocation and the help text broken by wrap. Widths are counted in bytes, so a character of
// several bytes takes more room here than on the screen.
constexpr std::size_t TEXT_WIDTH = 78;  // argparse: terminal columns minus 2
constexpr std::size_t MAX_HELP_POSITION = 24;
constexpr std::string_view USAGE_PREFIX = "usage: ";

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text.append(i ? separator : "").append(parts[i]);
  return text;
}

// Fills lines with parts up to the text width; the first line follows the prefix when given.
std::vector<std::string> usageLines(const std::vector<std::string>& parts, std::size_t indent,
                                    std::optional<std::size_t> prefix = std::nullopt) {
  std::vector<std::string> lines;
  std::vector<std::string> line;
  // Each part adds its size plus one blank, but the first on a line has no blank before it, hence
  // the minus 1: after a prefix of 7, a 10-byte part gives 6 + 11 = 17, the true column. The count
  // is unsigned, so indent and prefix must be at least 1.
  std::size_t length = prefix.value_or(indent) - 1;
  for (const auto& part : parts) {
    // The check for an empty line lets a part that is too long by itself stand alone and run over,
    // instead of pushing out an empty line.
    if (length + 1 + part.size() > TEXT_WIDTH && !line.empty()) {
      lines.push_back(std::string(indent, ' ') + join(line, " "));
      line.clear();
      length = indent - 1;
    }
    line.push_back(part);
    length += part.size() + 1;
  }
  if (!line.empty()) lines.push_back(std::string(indent, ' ') + join(line, " "));
  // The first line was built with the indent like the others; it is cut off because the caller
  // prints its prefix in that place.
  if (prefix && !lines.empty()) lines.front().erase(0, indent);
  return lines;
}

// Greedy word wrap of a help text.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto begin = text.find_first_not_of(" \t\n", i);
    if (begin == std::string_view::npos) break;
    // The last word has no blank after it, so find_first_of gives npos, which min turns into the
    // end of the text.
    const auto end = std::min(text.find_first_of(" \t\n", begin), text.size());
    const std::string_view word = text.substr(begin, end - begin);
    // The exchange leaves line empty, so the word that did not fit starts the next line without a
    // blank. A word longer than width is not split.
    if (!line.empty() && line.size() + 1 + word.size() > width) lines.push_back(std::exchange(line, {}));
    line.append(line.empty() ? "" : " ").append(word);
    i = end;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

std::string invocation(const Action& action) {
  if (action.kind == Action::Kind::Help) return "-h, --help";
  if (action.kind == Action::Kind::Version) return "--version";
  if (action.optionStrings.empty()) return action.metavar();
  // A flag lists its bare spellings, as in "-a, --all"; an option with a value repeats the metavar
  // after each one, as in "-a X, --all X".
  if (action.isFlag()) return join(std::vector<std::string>(action.optionStrings.begin(), action.optionStrings.end()), ", ");
  std::vector<std::string> forms;
  for (const auto s : action.optionStrings) forms.push_back(std::string(s) + " " + action.metavar());
  return join(forms, ", ");
}

std::string item(std::size_t indent, const std::string& head, std::string_view help, std::size_t helpPosition) {
  const std::string pad(indent, ' ');
  if (help.empty()) return pad + head + "\n";
  // The 2 is the smallest gap between head and help. With help at column 24 and indent 2, a head
  // of up to 20 bytes shares the line and one of 21 sends the help to the next. The subtraction is
  // unsigned: helpPosition must be at least indent + 2, which formatHelp ensures by measuring the
  // same entries.
  const std::size_t headWidth = helpPosition - indent - 2;
  std::string text = pad + head;
  if (head.size() <= headWidth) {
    text.append(headWidth - head.size() + 2, ' ');
  } else {
    text.append("\n").append(helpPosition, ' ');
  }
  const auto lines = wrap(help, std::max<std::size_t>(TEXT_WIDTH - helpPosition, 11));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text.append(helpPosition, ' ');
    text.append(lines[i]).append("\n");
  }
  return text;
}

}  // namespace

std::string formatUsage(const Level& level) {
  std::vector<std::string> optionParts;
  std::vector<std::string> positionalParts;
  for (const auto& action : level.actions) {
    // Tested before the plain positional case, so that a subcommand also gets the "..." for the
    // arguments that follow it.
    if (action.kind == Action::Kind::SubCommand) {
      positionalParts.push_back(action.metavar());
      positionalParts.push_back("...");
    } else if (action.optionStrings.empty()) {
      positionalParts.push_back(action.metavar());
    } else if (action.kind == Action::Kind::Help) {
      optionParts.push_back("[-h]");
    } else if (action.kind == Action::Kind::Version) {
      optionParts.push_back("[--version]");
    } else if (action.isFlag()) {
      optionParts.push_back("[" + std::string(action.optionStrings.front()) + "]");
    } else {
      const std::string form = std::string(action.optionStrings.front()) + " " + action.metavar();
      if (action.option->required) {
        // A required option is two parts to the wrapping, as argparse splits it at the blank.
        optionParts.push_back(std::string(action.optionStrings.front()));
        optionParts.push_back(action.metavar());
      } else {
        optionParts.push_back("[" + form + "]");
      }
    }
  }
  // Options come before positionals whatever their order in the level.
  std::vector<std::string> all = optionParts;
  all.insert(all.end(), positionalParts.begin(), positionalParts.end());
  std::string usage = level.prog;
  if (!all.empty()) usage += " " + join(all, " ");
  if (USAGE_PREFIX.size() + usage.size() <= TEXT_WIDTH) return std::string(USAGE_PREFIX) + usage + "\n";

  std::vector<std::string> lines;
  // The limit is 58 in whole numbers, so a program name of up to 51 bytes keeps the parts hanging
  // beside it; a longer one would leave them too narrow a column.
  if (USAGE_PREFIX.size() + level.prog.size() <= TEXT_WIDTH * 3 / 4) {
    const std::size_t indent = USAGE_PREFIX.size() + level.prog.size() + 1;
    // The program name goes in as the first part, so its width counts towards the first line.
    std::vector<std::string> first{level.prog};
    if (!optionParts.empty()) {
      first.insert(first.end(), optionParts.begin(), optionParts.end());
      lines = usageLines(first, indent, USAGE_PREFIX.size());
      // Once the usage wraps, positionals start on a line of their own, even if the last option
      // line has room.
      const auto rest = usageLines(positionalParts, indent);
      lines.insert(lines.end(), rest.begin(), rest.end());
    } else {
      first.insert(first.end(), positionalParts.begin(), positionalParts.end());
      lines = usageLines(first, indent, USAGE_PREFIX.size());
    }
  } else {
    const std::size_t indent = USAGE_PREFIX.size();
    // All parts are first tried together below the name; if they need more than one line, options
    // and positionals are wrapped apart.
    lines = usageLines(all, indent);
    if (lines.size() > 1) {
      lines = usageLines(optionParts, indent);
      const auto rest = usageLines(positionalParts, indent);
      lines.insert(lines.end(), rest.begin(), rest.end());
    }
    // Added after the wrapping and without indent, since the prefix stands before it.
    lines.insert(lines.begin(), level.prog);
  }
  return std::string(USAGE_PREFIX) + join(lines, "\n") + "\n";
}

std::string formatHelp(const Level& level) {
  std::size_t longest = 0;
  for (const auto& action : level.actions) {
    // The 2 here and the 4 for commands are the indents passed to item below; they must change
    // together, or the column no longer suits the entries.
    longest = std::max(longest, invocation(action).size() + 2);
    if (action.kind != Action::Kind::SubCommand) continue;
    for (const auto& command : commandTable()) longest = std::max(longest, command.name.size() + 4);
  }
  // Short entries pull the column left: if the longest is "-h, --help", 10 + 2 + 2 puts the help
  // at column 14.
  const std::size_t helpPosition = std::min(longest + 2, MAX_HELP_POSITION);

  std::string positionals;
  std::string options;
  for (const auto& action : level.actions) {
    std::string& section = action.optionStrings.empty() ? positionals : options;
    section += item(2, invocation(action), action.help(), helpPosition);
    if (action.kind != Action::Kind::SubCommand) continue;
    for (const auto& command : commandTable()) {
      section += item(4, std::string(command.name), command.help, helpPosition);
    }
  }
  // The usage already ends its line, so this newline makes the blank line after it.
  std::string text = formatUsage(level) + "\n";
  if (!level.description.empty()) text.append(level.description).append("\n\n");
  if (!positionals.empty()) text.append("positional arguments:\n").append(positionals).append("\n");
  return text.append("options:\n").append(options);
}

}  // namespace kvo::cli
