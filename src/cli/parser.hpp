// Internal to the command line: the option declarations as data and an argparse-compatible
// engine over them. Hand-written because no parser packaged for Debian handles single-dash
// options of several letters ("-dbg", "-dbgo") together with prefix abbreviation and
// sub-commands the way argparse does, and scripts depend on exactly that behaviour.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/args.hpp"

namespace kvo::cli {

// Flag: an option without a value that sets its field to true (argparse's store_true).
enum class ValueKind { Text, Integer, Flag };

// Where a value lands in the record.
using ArgsField =
    std::variant<std::string Args::*, std::int64_t Args::*, std::optional<std::string> Args::*, bool Args::*>;

// Inclusive bounds of an integer option; a value outside is a usage error.
struct IntRange {
  std::int64_t min;
  std::int64_t max;
};

struct OptionDecl {
  std::string_view shortName;  // "-d"; empty for a long option alone
  std::string_view longName;   // "--device"
  ValueKind kind;
  std::span<const std::string_view> choices;  // empty: any value
  std::optional<std::string_view> defaultText;  // converted like a typed value
  bool required;
  std::string_view help;
  ArgsField field;
  std::optional<IntRange> range = std::nullopt;  // integer options only; none: any value
  // Text options: what the value must be, as the usage error says it ("invalid window value"),
  // and the test; none: any text.
  std::string_view checkName = {};
  bool (*check)(std::string_view) = nullptr;
  // Taken only when written in full: an option added after others keeps their abbreviations as
  // they were ("--t" stays --timeout beside --token-file).
  bool spelledOut = false;
};

struct PositionalDecl {
  std::string_view name;
  ValueKind kind;
  std::string_view help;
  ArgsField field;
};

// One sub-command: everything the tool declares about it in one place. Its code is the handler the
// command layer binds to `command`.
struct CommandDecl {
  std::string_view name;  // also the sub-command as the structured result names it
  std::string_view help;
  Command command;
  const PositionalDecl* positional;  // null: none
  std::span<const OptionDecl* const> options;
  // Handles the stop signals itself (closes the port, says how far it got); the others are
  // ended at a stop by the command layer when it reports JSON Lines.
  bool stopsByItself = false;
};

// The sub-commands in the order of the main help; the one table of them.
std::span<const CommandDecl> commandTable();

// One argument of a parser level, as argparse calls them actions.
struct Action {
  enum class Kind { Help, Version, Option, Positional, SubCommand };
  Kind kind;
  std::vector<std::string_view> optionStrings;  // "-d", "--device"; empty for positionals
  const OptionDecl* option = nullptr;
  const PositionalDecl* positional = nullptr;

  std::string metavar() const;      // "DEVICE", "{CRITICAL,...}", "filename", "{info,...}"
  std::string displayName() const;  // in messages: "-d/--device", "filename", "{info,...}"
  std::string_view help() const;
  bool isFlag() const { return option != nullptr && option->kind == ValueKind::Flag; }
};

// One parser: the main level or one sub-command.
struct Level {
  std::string prog;             // "kvo_open_thread info"
  std::string_view description;
  std::vector<Action> actions;  // help first, then in the order of declaration
};

Level mainLevel();
Level commandLevel(const CommandDecl& command);

// "usage: ...\n", wrapped like argparse at 80 columns.
std::string formatUsage(const Level& level);
// The whole help page.
std::string formatHelp(const Level& level);

// Parses the arguments of one level into args; a sub-command parses the rest at its own level.
// Gives the arguments nobody recognised, or how the run ends (help, usage error).
std::variant<std::vector<std::string>, ParseOutcome> parseLevel(const Level& level,
                                                                 std::span<const std::string> argv, Args& args);

}  // namespace kvo::cli
