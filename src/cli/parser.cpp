// The argparse algorithm for one parser level: classify every argument as option ('O'), value
// ('A') or "--" ('-'), then consume options and positionals in turn. The quirks are argparse's
// and are kept on purpose ("-dx" is "-d x", "-db" is ambiguous, "--dev" is "--device").
#include "cli/parser.hpp"

#include <algorithm>
#include <set>

#include "common/kvo_aux.hpp"
#include "kvo_version.hpp"

namespace kvo::cli {
namespace {

// Merges several lambdas into one visitor, so std::visit in convert() picks the one whose
// parameter is the member's type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

using Step = std::variant<std::size_t, ParseOutcome>;

// "-5" or "-.5": a value, since no option of ours looks like a negative number.
bool looksNegative(std::string_view arg) {
  // "-5" and "-.5" pass; "-" is too short, "-5." has nothing after the dot, and "-1.2.3" fails on
  // the second dot.
  if (arg.size() < 2 || arg[0] != '-') return false;
  const auto digits = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view rest = arg.substr(1);
  const auto dot = rest.find('.');
  if (dot == std::string_view::npos) return digits(rest);
  return dot + 1 < rest.size() && digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

// Parses one level once. classify() gives _argv, _pattern and _tuples the same index for each
// argument; run() then walks that index forward, and finish() fills in what was not given. A
// sub-command gets a parser of its own that writes to the same Args.
class LevelParser {
 public:
  LevelParser(const Level& level, std::span<const std::string> argv, Args& args)
      : _level(level), _argv(argv), _args(args) {
    for (std::size_t a = 0; a < level.actions.size(); ++a) {
      for (const auto s : level.actions[a].optionStrings) _optionStrings.push_back({s, a});
      if (level.actions[a].optionStrings.empty()) _positionals.push_back(a);
    }
  }

  // For "fw.bin -d COM3" under update the pattern is "AOA": consumePositionals() takes 0,
  // consumeOptional() takes 1 and 2, and the walk ends at 3. At the main level the command
  // swallows everything after it, so the walk jumps to the end.
  std::variant<std::vector<std::string>, ParseOutcome> run() {
    if (auto failed = classify()) return std::move(*failed);
    std::vector<std::size_t> optionIndices;
    for (std::size_t i = 0; i < _pattern.size(); ++i) {
      if (_pattern[i] == 'O') optionIndices.push_back(i);
    }
    std::size_t start = 0;
    while (!optionIndices.empty() && start <= optionIndices.back()) {
      // The loop condition guarantees an option at or after start, so lower_bound() cannot return
      // the end.
      const std::size_t nextOption = *std::lower_bound(optionIndices.begin(), optionIndices.end(), start);
      if (start != nextOption) {
        const Step step = consumePositionals(start);
        if (const auto* outcome = std::get_if<ParseOutcome>(&step)) return *outcome;
        const std::size_t end = std::get<std::size_t>(step);
        const bool consumed = end > start;
        start = end;
        // The positional may have run past nextOption, as a sub-command does, so the next option
        // is looked up anew.
        if (consumed) continue;
      }
      if (_pattern[start] != 'O') {
        // Values that no positional wants become leftovers: in "info x -d COM3" the "x" lands
        // here.
        _extras.insert(_extras.end(), _argv.begin() + start, _argv.begin() + nextOption);
        start = nextOption;
      }
      const Step step = consumeOptional(start);
      if (const auto* outcome = std::get_if<ParseOutcome>(&step)) return *outcome;
      start = std::get<std::size_t>(step);
    }
    const Step step = consumePositionals(start);
    if (const auto* outcome = std::get_if<ParseOutcome>(&step)) return *outcome;
    _extras.insert(_extras.end(), _argv.begin() + std::get<std::size_t>(step), _argv.end());
    if (auto failed = finish()) return std::move(*failed);
    // The command's leftovers come after this level's own: "--foo ports --bar" reports "--foo
    // --bar".
    _extras.insert(_extras.end(), _subExtras.begin(), _subExtras.end());
    return std::move(_extras);
  }

 private:
  struct OptionString {
    std::string_view text;
    std::size_t action;
  };
  // An explicitArg that is present but empty is a value of its own: "--device=" sets an empty
  // text, while "--device" looks to the next argument.
  struct OptionTuple {
    std::optional<std::size_t> action;  // nothing: an option nobody declared
    std::string optionString;
    std::optional<std::string> explicitArg;  // "x" of "-dx" or "--device=x"
  };

  // The outcome carries exit status 2 and the usage of this level, so a wrong value after a
  // command shows that command's usage.
  ParseOutcome error(const std::string& message) const {
    return {2, "", formatUsage(_level) + _level.prog + ": error: " + message + "\n", ParseOutcome::Ending::Usage,
            message};
  }
  ParseOutcome error(const Action& action, const std::string& message) const {
    return error("argument " + action.displayName() + ": " + message);
  }

  std::optional<std::size_t> findOption(std::string_view text) const {
    for (const auto& s : _optionStrings) {
      if (s.text == text) return s.action;
    }
    return std::nullopt;
  }

  // Declared options that arg may stand for: long prefixes, or a single-dash prefix, or a short
  // option with its value attached.
  std::vector<OptionTuple> optionTuples(std::string_view arg) const {
    // arg has at least two characters here, since parseOptional() has already dealt with "" and
    // "-".
    std::vector<OptionTuple> result;
    if (arg[1] == '-') {
      const auto eq = arg.find('=');
      const std::string_view prefix = arg.substr(0, eq);
      std::optional<std::string> explicitArg;
      if (eq != std::string_view::npos) explicitArg = std::string(arg.substr(eq + 1));
      for (const auto& s : _optionStrings) {
        // "--dev=COM3" is cut at the "=" and yields --device with "COM3"; "--de" also begins the
        // three debug names and yields four tuples.
        if (!s.text.starts_with(prefix)) continue;
        // An option that must be spelled out is no candidate for an abbreviation.
        const OptionDecl* option = _level.actions[s.action].option;
        if (option && option->spelledOut && s.text != prefix) continue;
        result.push_back({s.action, std::string(s.text), explicitArg});
      }
      return result;
    }
    const std::string_view shortPrefix = arg.substr(0, 2);
    for (const auto& s : _optionStrings) {
      if (s.text == shortPrefix) {
        // "-db" matches "-d" here with the value "b", and below as the start of -dbg, -dbgo and
        // -dbgf, hence the ambiguity.
        result.push_back({s.action, std::string(s.text), std::string(arg.substr(2))});
      } else if (s.text.starts_with(arg)) {
        result.push_back({s.action, std::string(s.text), std::nullopt});
      }
    }
    return result;
  }

  // Nothing inside the outer optional: arg is a value.
  std::variant<std::optional<OptionTuple>, ParseOutcome> parseOptional(std::string_view arg) const {
    if (arg.empty() || arg[0] != '-') return std::nullopt;
    // An exact name is settled before prefixes are tried; otherwise "--debug" would be ambiguous
    // with --debug_filename and --debug_format.
    if (const auto exact = findOption(arg)) return OptionTuple{*exact, std::string(arg), std::nullopt};
    if (arg.size() == 1) return std::nullopt;
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      if (const auto exact = findOption(arg.substr(0, eq))) {
        return OptionTuple{*exact, std::string(arg.substr(0, eq)), std::string(arg.substr(eq + 1))};
      }
    }
    auto tuples = optionTuples(arg);
    if (tuples.size() > 1) {
      std::string matches;
      for (const auto& t : tuples) matches.append(matches.empty() ? "" : ", ").append(t.optionString);
      return error("ambiguous option: " + std::string(arg) + " could match " + matches);
    }
    if (tuples.size() == 1) return std::move(tuples.front());
    // Comes after the option lookup, so the single argument "-d my port" is still -d with an
    // attached value, while "-x y" is a value.
    if (looksNegative(arg) || arg.find(' ') != std::string_view::npos) return std::nullopt;
    // An unknown option is marked "O" without an action; consumeOptional() moves it to the
    // leftovers instead of failing at once.
    return OptionTuple{std::nullopt, std::string(arg), std::nullopt};
  }

  std::optional<ParseOutcome> classify() {
    bool valuesOnly = false;
    for (const auto& arg : _argv) {
      if (valuesOnly) {
        // After "--" each argument is a value, even "-d". The empty tuple keeps _tuples in step
        // with _pattern.
        _pattern += 'A';
        _tuples.emplace_back();
        continue;
      }
      if (arg == "--") {
        valuesOnly = true;
        _pattern += '-';
        _tuples.emplace_back();
        continue;
      }
      auto parsed = parseOptional(arg);
      if (auto* outcome = std::get_if<ParseOutcome>(&parsed)) return std::move(*outcome);
      auto& tuple = std::get<std::optional<OptionTuple>>(parsed);
      _pattern += tuple ? 'O' : 'A';
      _tuples.push_back(std::move(tuple));
    }
    return std::nullopt;
  }

  // Needs an "O" at start, which guarantees a tuple there, and returns the index after what it
  // used. The actions are gathered first and run only when the whole argument is understood: "-hx"
  // is an error and does not print help.
  Step consumeOptional(std::size_t start) {
    OptionTuple tuple = *_tuples[start];
    std::vector<std::pair<std::size_t, std::vector<std::string>>> taken;
    std::size_t stop = start + 1;
    while (true) {
      if (!tuple.action) {
        _extras.push_back(_argv[start]);
        return start + 1;
      }
      const Action& action = _level.actions[*tuple.action];
      const bool takesValue =
          action.kind != Action::Kind::Help && action.kind != Action::Kind::Version && !action.isFlag();
      if (tuple.explicitArg) {
        const std::string& attached = *tuple.explicitArg;
        if (!takesValue && tuple.optionString[1] != '-' && !attached.empty()) {
          // "-hd": the help switch followed by further single-letter options.
          taken.push_back({*tuple.action, {}});
          const std::string next = std::string("-") + attached[0];
          const auto nextAction = findOption(next);
          if (!nextAction) return error(action, "ignored explicit argument " + kvoPyRepr(attached));
          // "-hd5" goes on as "-d" with the value "5"; when nothing is left after the letter, the
          // value is sought in the next argument.
          tuple = {nextAction, next, attached.size() > 1 ? std::optional(attached.substr(1)) : std::nullopt};
          continue;
        }
        if (!takesValue) return error(action, "ignored explicit argument " + kvoPyRepr(attached));
        taken.push_back({*tuple.action, {attached}});
        break;
      }
      if (takesValue) {
        // An option or "--" does not serve as the value: "-d -b 9600" fails with "expected one
        // argument" for -d.
        if (start + 1 >= _pattern.size() || _pattern[start + 1] != 'A') {
          return error(action, "expected one argument");
        }
        taken.push_back({*tuple.action, {_argv[start + 1]}});
        stop = start + 2;
      } else {
        taken.push_back({*tuple.action, {}});
      }
      break;
    }
    for (auto& [action, values] : taken) {
      if (auto outcome = takeAction(action, std::move(values))) return std::move(*outcome);
    }
    return stop;
  }

  // Returns start unchanged when there is no value to take, which leaves the positional pending
  // for a later call or for finish() to report.
  Step consumePositionals(std::size_t start) {
    if (_positionals.empty()) return start;
    const std::size_t a = _positionals.front();
    const bool subCommand = _level.actions[a].kind == Action::Kind::SubCommand;
    std::size_t i = start;
    while (i < _pattern.size() && _pattern[i] == '-') ++i;
    if (i >= _pattern.size() || _pattern[i] != 'A') return start;
    // A sub-command takes everything after it; a positional one value and the "--" around it.
    std::size_t end = _pattern.size();
    if (!subCommand) {
      end = i + 1;
      while (end < _pattern.size() && _pattern[end] == '-') ++end;
    }
    _positionals.erase(_positionals.begin());
    // The range includes a "--" next to the value: for "fw.bin -- x" it is "fw.bin" and "--", and
    // "x" is left over.
    std::vector<std::string> values(_argv.begin() + start, _argv.begin() + end);
    if (auto outcome = takeAction(a, std::move(values))) return std::move(*outcome);
    return end;
  }

  // Typed values and defaults both pass here. The form, the number, its range and the choices are
  // tested in that order, and _args is written only when all pass. An empty choices list allows
  // any text.
  std::optional<ParseOutcome> convert(const Action& action, const std::string& text, ValueKind kind,
                                      std::span<const std::string_view> choices, const ArgsField& field,
                                      const std::optional<IntRange>& range = std::nullopt) {
    // A value of the wrong form is a usage error, as argparse's type conversions make it.
    if (action.option != nullptr && action.option->check != nullptr && !action.option->check(text)) {
      return error(action, "invalid " + std::string(action.option->checkName) + " value: " + kvoPyRepr(text));
    }
    std::optional<std::int64_t> number;
    if (kind == ValueKind::Integer) {
      number = parsePyInt(text);
      if (!number) return error(action, "invalid int value: " + kvoPyRepr(text));
      if (range && (*number < range->min || *number > range->max)) {
        return error(action, std::to_string(*number) + " is out of range " + std::to_string(range->min) + " to " +
                                 std::to_string(range->max));
      }
    }
    if (!choices.empty() && std::find(choices.begin(), choices.end(), text) == choices.end()) {
      std::string list;
      for (const auto c : choices) list.append(list.empty() ? "" : ", ").append(kvoPyRepr(c));
      return error(action, "invalid choice: " + kvoPyRepr(text) + " (choose from " + list + ")");
    }
    std::visit(Overloaded{[&](std::string Args::*m) { _args.*m = text; },
                          [&](std::int64_t Args::*m) { _args.*m = number.value_or(0); },
                          [&](std::optional<std::string> Args::*m) { _args.*m = text; },
                          [&](bool Args::*m) { _args.*m = true; }},
               field);
    return std::nullopt;
  }

  std::optional<ParseOutcome> takeAction(std::size_t a, std::vector<std::string> values) {
    const Action& action = _level.actions[a];
    // Marked before the value is converted, so finish() neither misses the argument nor applies
    // its default. An option given twice is taken twice and the last value stays.
    _seen.insert(a);
    switch (action.kind) {
      case Action::Kind::Help:
        // Help ends the parse before finish() runs, so "info -h" works without the required
        // --device.
        return ParseOutcome{0, formatHelp(_level), ""};
      case Action::Kind::Version:
        return ParseOutcome{0, _level.prog + " " + KVO_VERSION_TEXT + "\n", "", ParseOutcome::Ending::Version};
      case Action::Kind::SubCommand:
        return runSubCommand(action, values);
      case Action::Kind::Option:
      case Action::Kind::Positional:
        break;
    }
    if (action.isFlag()) {
      _args.*std::get<bool Args::*>(action.option->field) = true;
      return std::nullopt;
    }
    // Removes the first "--" that consumePositionals() left in. A sub-command has returned above
    // with its list whole, because the inner level must see the "--" itself.
    if (const auto dashes = std::find(values.begin(), values.end(), "--"); dashes != values.end()) values.erase(dashes);
    if (action.option) {
      return convert(action, values.front(), action.option->kind, action.option->choices, action.option->field,
                     action.option->range);
    }
    return convert(action, values.front(), action.positional->kind, {}, action.positional->field);
  }

  std::optional<ParseOutcome> runSubCommand(const Action& action, const std::vector<std::string>& values) {
    const auto commands = commandTable();
    const auto command =
        std::find_if(commands.begin(), commands.end(), [&](const CommandDecl& c) { return c.name == values.front(); });
    if (command == commands.end()) {
      std::string list;
      for (const auto& c : commands) list.append(list.empty() ? "" : ", ").append(kvoPyRepr(c.name));
      return error(action, "invalid choice: " + kvoPyRepr(values.front()) + " (choose from " + list + ")");
    }
    _args.command = command->command;
    const Level level = commandLevel(*command);
    // The inner parser skips the command name and checks its own required arguments and defaults
    // before it returns, thus before the finish() of this level.
    auto result = parseLevel(level, std::span(values).subspan(1), _args);
    if (auto* outcome = std::get_if<ParseOutcome>(&result)) return std::move(*outcome);
    // Kept apart for run() to append, so leftovers are no error until both levels are done.
    _subExtras = std::move(std::get<std::vector<std::string>>(result));
    return std::nullopt;
  }

  // Required arguments that did not appear, then the defaults of the options that did not.
  std::optional<ParseOutcome> finish() {
    std::string missing;
    for (std::size_t a = 0; a < _level.actions.size(); ++a) {
      const Action& action = _level.actions[a];
      // Each positional is required. A missing sub-command is not: then Args::command keeps its
      // initial value and parsing succeeds.
      const bool required = action.kind == Action::Kind::Positional || (action.option && action.option->required);
      if (!_seen.contains(a) && required) missing.append(missing.empty() ? "" : ", ").append(action.displayName());
    }
    if (!missing.empty()) return error("the following arguments are required: " + missing);
    for (std::size_t a = 0; a < _level.actions.size(); ++a) {
      const OptionDecl* option = _level.actions[a].option;
      if (_seen.contains(a) || !option || !option->defaultText) continue;
      if (auto failed =
              convert(_level.actions[a], std::string(*option->defaultText), option->kind, {}, option->field,
                      option->range)) {
        return failed;
      }
    }
    return std::nullopt;
  }

  const Level& _level;
  std::span<const std::string> _argv;
  Args& _args;
  std::vector<OptionString> _optionStrings;  // in the order of declaration, as argparse matches them
  std::vector<std::size_t> _positionals;     // not yet consumed
  std::string _pattern;
  std::vector<std::optional<OptionTuple>> _tuples;
  std::vector<std::string> _extras;
  std::vector<std::string> _subExtras;
  // Indexes into _level.actions of what was given; finish() consults it in both of its passes.
  std::set<std::size_t> _seen;
};

}  // namespace

// args is written while parsing goes on, so when a ParseOutcome comes back it may be half filled
// and must not be used. parseArgs() drops it in that case.
std::variant<std::vector<std::string>, ParseOutcome> parseLevel(const Level& level, std::span<const std::string> argv,
                                                                Args& args) {
  return LevelParser(level, argv, args).run();
}

}  // namespace kvo::cli
