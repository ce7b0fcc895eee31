// Parser and formatter of log record layouts. Hand-written: no library packaged for Debian reads
// Python's logging layout syntax ("%(levelname)-8s"), and a layout is user input, so it never
// reaches a printf-style function as a format; each placeholder becomes a checked LogFieldSpec.
#include "common/kvo_aux/log_layout.hpp"

#include <fmt/format.h>

#include <ctime>
#include <utility>

#include "common/kvo_aux.hpp"
#include "common/kvo_platform.hpp"

namespace kvo {
namespace {

enum class FieldType { TEXT, INTEGER, REAL };

enum class FieldId {
  NAME,
  MSG,
  MESSAGE,
  LEVELNAME,
  LEVELNO,
  PATHNAME,
  FILENAME,
  MODULE,
  FUNCNAME,
  LINENO,
  CREATED,
  MSECS,
  RELATIVE_CREATED,
  ASCTIME,
  THREAD,
  THREAD_NAME,
  PROCESS,
  PROCESS_NAME,
};

struct FieldDecl {
  std::string_view name;
  FieldType type;
  FieldId id;
};

// The fields of a Python log record that mean something here. The call site is not recorded, so
// the source fields carry Python's texts for an unknown caller.
constexpr FieldDecl FIELDS[] = {
    {"name", FieldType::TEXT, FieldId::NAME},
    {"msg", FieldType::TEXT, FieldId::MSG},
    {"message", FieldType::TEXT, FieldId::MESSAGE},
    {"levelname", FieldType::TEXT, FieldId::LEVELNAME},
    {"levelno", FieldType::INTEGER, FieldId::LEVELNO},
    {"pathname", FieldType::TEXT, FieldId::PATHNAME},
    {"filename", FieldType::TEXT, FieldId::FILENAME},
    {"module", FieldType::TEXT, FieldId::MODULE},
    {"funcName", FieldType::TEXT, FieldId::FUNCNAME},
    {"lineno", FieldType::INTEGER, FieldId::LINENO},
    {"created", FieldType::REAL, FieldId::CREATED},
    {"msecs", FieldType::REAL, FieldId::MSECS},
    {"relativeCreated", FieldType::REAL, FieldId::RELATIVE_CREATED},
    {"asctime", FieldType::TEXT, FieldId::ASCTIME},
    {"thread", FieldType::INTEGER, FieldId::THREAD},
    {"threadName", FieldType::TEXT, FieldId::THREAD_NAME},
    {"process", FieldType::INTEGER, FieldId::PROCESS},
    {"processName", FieldType::TEXT, FieldId::PROCESS_NAME},
};

constexpr std::string_view CONVERSIONS = "diouxXeEfFgGcrsa";
constexpr std::string_view FLAGS = "-+ #0";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isWordChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::optional<std::size_t> findField(std::string_view name) {
  for (std::size_t i = 0; i < std::size(FIELDS); ++i) {
    if (FIELDS[i].name == name) return i;
  }
  return std::nullopt;
}

// Python's logging refuses a layout in which this pattern finds nothing:
// %\(\w+\)[#0+ -]*(\*|\d+)?(\.(\*|\d+))?[diouxefgcrsa%], ignoring case. Greedy scanning gives
// the regular expression's answer: giving back a digit never lets a conversion letter follow.
bool hasPythonPlaceholder(std::string_view t) {
  constexpr std::string_view letters = "diouxefgcrsaDIOUXEFGCRSA%";
  for (std::size_t p = t.find("%("); p != std::string_view::npos; p = t.find("%(", p + 1)) {
    std::size_t i = p + 2;
    const std::size_t nameStart = i;
    while (i < t.size() && isWordChar(t[i])) ++i;
    if (i == nameStart || i >= t.size() || t[i] != ')') continue;
    ++i;
    while (i < t.size() && FLAGS.find(t[i]) != std::string_view::npos) ++i;
    if (i < t.size() && t[i] == '*') {
      ++i;
    } else {
      while (i < t.size() && isDigit(t[i])) ++i;
    }
    if (i < t.size() && t[i] == '.') {
      const std::size_t dot = i++;
      if (i < t.size() && t[i] == '*') {
        ++i;
      } else {
        while (i < t.size() && isDigit(t[i])) ++i;
      }
      if (i == dot + 1) i = dot;  // "." needs a number after it; the letter test then sees "."
    }
    if (i < t.size() && letters.find(t[i]) != std::string_view::npos) return true;
  }
  return false;
}

bool fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

std::nullopt_t refuse(std::string* why, std::string text) {
  fail(why, std::move(text));
  return std::nullopt;
}

// Reads a width or precision at t[i]: digits up to LOG_LAYOUT_MAX_WIDTH, "*" refused.
bool readNumber(std::string_view t, std::size_t& i, int& value, std::string_view what, std::string* why) {
  if (i < t.size() && t[i] == '*') return fail(why, "* wants int");
  value = 0;
  for (; i < t.size() && isDigit(t[i]); ++i) {
    value = value * 10 + (t[i] - '0');
    if (value > LOG_LAYOUT_MAX_WIDTH) return fail(why, fmt::format("{} too big", what));
  }
  return true;
}

// The conversions Python fails at every record for a field of this type.
bool typeFits(FieldType type, char conv, std::string* why) {
  const bool integral = conv == 'o' || conv == 'x' || conv == 'X';
  const bool numeric = std::string_view("diueEfFgG").find(conv) != std::string_view::npos;
  if (type == FieldType::TEXT && integral)
    return fail(why, fmt::format("%{} format: an integer is required, not str", conv));
  if (type == FieldType::TEXT && numeric)
    return fail(why, fmt::format("%{} format: a real number is required, not str", conv));
  if (type == FieldType::REAL && integral)
    return fail(why, fmt::format("%{} format: an integer is required, not float", conv));
  if (type == FieldType::REAL && conv == 'c') return fail(why, "%c requires int or char");
  return true;
}

std::string levelName(int level) {
  switch (level) {
    case LOG_CRITICAL:
      return "CRITICAL";
    case LOG_ERROR:
      return "ERROR";
    case LOG_WARNING:
      return "WARNING";
    case LOG_INFO:
      return "INFO";
    case LOG_DEBUG:
      return "DEBUG";
    case LOG_NOTSET:
      return "NOTSET";
    default:
      return fmt::format("Level {}", level);
  }
}

// Milliseconds of the record as Python computes them: int((created - int(created)) * 1000).
double recordMsecs(double created) {
  const double whole = static_cast<double>(static_cast<std::int64_t>(created));
  return static_cast<double>(static_cast<std::int64_t>((created - whole) * 1000));
}

// Local time as "2024-03-05 14:07:09,042".
std::string asciiTime(double created) {
  const auto seconds = static_cast<std::time_t>(static_cast<std::int64_t>(created));
  std::tm local{};
  char text[64] = "";
  if (!platform::localTime(seconds, local) || std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
    return fmt::format("{},{:03}", static_cast<std::int64_t>(created), static_cast<int>(recordMsecs(created)));
  }
  return fmt::format("{},{:03}", text, static_cast<int>(recordMsecs(created)));
}

}  // namespace

std::optional<LogLayout> LogLayout::parse(std::string_view t, std::string* why) {
  LogLayout layout;
  std::string literal;
  for (std::size_t i = 0; i < t.size();) {
    if (t[i] != '%') {
      literal += t[i++];
      continue;
    }
    ++i;
    if (i >= t.size()) return refuse(why, "incomplete format");
    if (t[i] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    // A placeholder without a name would format the whole record, as Python does with a mapping.
    if (t[i] != '(') return refuse(why, "format requires a mapping");
    const std::size_t close = t.find(')', i + 1);
    if (close == std::string_view::npos) return refuse(why, "incomplete format key");
    const std::string_view name = t.substr(i + 1, close - i - 1);
    const auto field = findField(name);
    if (!field) {
      return refuse(why, fmt::format("Formatting field not found in record: {}", kvoPyRepr(name)));
    }
    i = close + 1;
    LogFieldSpec spec;
    for (; i < t.size() && FLAGS.find(t[i]) != std::string_view::npos; ++i) {
      spec.left |= t[i] == '-';
      spec.plus |= t[i] == '+';
      spec.space |= t[i] == ' ';
      spec.alt |= t[i] == '#';
      spec.zero |= t[i] == '0';
    }
    if (!readNumber(t, i, spec.width, "width", why)) return std::nullopt;
    if (i < t.size() && t[i] == '.') {
      ++i;
      if (!readNumber(t, i, spec.precision, "precision", why)) return std::nullopt;
    }
    while (i < t.size() && (t[i] == 'h' || t[i] == 'l' || t[i] == 'L')) ++i;  // C length modifiers: ignored
    if (i >= t.size()) return refuse(why, "incomplete format");
    spec.conversion = t[i];
    if (CONVERSIONS.find(spec.conversion) == std::string_view::npos) {
      const auto code = static_cast<unsigned char>(spec.conversion);
      const std::string shown = code < 0x80 ? std::string(1, spec.conversion) : "?";
      return refuse(why, fmt::format("unsupported format character '{}' (0x{:x}) at index {}", shown, code, i));
    }
    if (!typeFits(FIELDS[*field].type, spec.conversion, why)) return std::nullopt;
    ++i;
    if (!literal.empty()) layout._pieces.emplace_back(std::exchange(literal, {}));
    layout._pieces.emplace_back(Placeholder{*field, spec});
    layout._usesTime |= FIELDS[*field].id == FieldId::ASCTIME;
  }
  if (!literal.empty()) layout._pieces.emplace_back(std::move(literal));
  if (!hasPythonPlaceholder(t)) return refuse(why, "no placeholder");
  return layout;
}

namespace {

using FieldValue = std::variant<std::string_view, std::int64_t, double>;

// The value of one field for record r; level and asctime are the record's texts, made once.
FieldValue fieldValue(FieldId id, const LogRecordData& r, std::string_view level, std::string_view asctime) {
  switch (id) {
    case FieldId::NAME:
      return std::string_view("root");
    case FieldId::MSG:
    case FieldId::MESSAGE:
      return std::string_view(r.message);
    case FieldId::LEVELNAME:
      return level;
    case FieldId::LEVELNO:
      return std::int64_t{r.level};
    case FieldId::PATHNAME:
    case FieldId::FILENAME:
    case FieldId::MODULE:
      return std::string_view("(unknown file)");
    case FieldId::FUNCNAME:
      return std::string_view("(unknown function)");
    case FieldId::LINENO:
      return std::int64_t{0};
    case FieldId::CREATED:
      return r.created;
    case FieldId::MSECS:
      return recordMsecs(r.created);
    case FieldId::RELATIVE_CREATED:
      return r.relativeCreated;
    case FieldId::ASCTIME:
      return asctime;
    case FieldId::THREAD:
      return r.thread;
    case FieldId::THREAD_NAME:
      return std::string_view(r.threadName);
    case FieldId::PROCESS:
      return r.process;
    case FieldId::PROCESS_NAME:
      return std::string_view("MainProcess");
  }
  return std::int64_t{0};  // unreachable: every field is named above
}

// Appends value as spec formats it; false, with why, where Python would raise.
bool appendValue(std::string& out, const FieldValue& value, const LogFieldSpec& spec, std::string* why) {
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    if (spec.conversion != 'c') {
      out += pyFormatText(*text, spec);
    } else if (const auto c = pyFormatChar(*text, spec)) {
      out += *c;
    } else {
      refuse(why, "TypeError: %c requires int or char");
      return false;
    }
  } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
    if (spec.conversion != 'c') {
      out += pyFormatInteger(*integer, spec);
    } else if (const auto c = pyFormatChar(*integer, spec)) {
      out += *c;
    } else {
      refuse(why, "OverflowError: %c arg not in range(0x110000)");
      return false;
    }
  } else {
    out += pyFormatReal(std::get<double>(value), spec);
  }
  return true;
}

}  // namespace

std::optional<std::string> LogLayout::format(const LogRecordData& r, std::string* why) const {
  const std::string level = levelName(r.level);
  const std::string asctime = _usesTime ? asciiTime(r.created) : std::string();
  std::string out;
  for (const auto& piece : _pieces) {
    if (const auto* literal = std::get_if<std::string>(&piece)) {
      out += *literal;
      continue;
    }
    const auto& [index, spec] = std::get<Placeholder>(piece);
    if (!appendValue(out, fieldValue(FIELDS[index].id, r, level, asctime), spec, why)) return std::nullopt;
  }
  return out;
}

}  // namespace kvo
