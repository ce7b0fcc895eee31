// Record layouts of the process-wide log, in the syntax of Python's logging module:
// "%(field)" + optional flags (- 0 + space #), width, .precision + a conversion letter; "%%" is a
// literal percent sign. Internal to kvo_aux; the tests and the fuzz target use it directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kvo {

// Widths and precisions above this are refused: a layout must not make a record of gigabytes.
inline constexpr int LOG_LAYOUT_MAX_WIDTH = 4096;
inline constexpr std::string_view LOG_DEFAULT_LAYOUT = "%(levelname)-8s [%(asctime)s]  %(message)s";

// What one record carries; the layout derives the other fields (levelname, asctime, msecs...).
struct LogRecordData {
  int level = 0;
  std::string_view message;
  double created = 0;          // seconds since 1970-01-01 00:00 UTC
  double relativeCreated = 0;  // milliseconds since the log started
  std::int64_t process = 0;
  std::int64_t thread = 0;
  std::string_view threadName = "MainThread";
};

// One "%(field)..." placeholder: flags, width (0: none), precision (-1: none), conversion letter.
struct LogFieldSpec {
  bool left = false;
  bool zero = false;
  bool plus = false;
  bool space = false;
  bool alt = false;
  int width = 0;
  int precision = -1;
  char conversion = 's';
};

class LogLayout {
 public:
  // The parsed layout, or nothing with the reason in why: no placeholder at all, a malformed
  // placeholder, a field the log does not have, a conversion the field's type never fits.
  // Python's logging accepts most of these and then fails at every record; refusing them here
  // lets the command fail once, at start, instead of printing an error for every record.
  static std::optional<LogLayout> parse(std::string_view text, std::string* why = nullptr);

  // The record as text; nothing (reason in why) when a value does not fit its conversion, which
  // only %c can find (a text longer than one character, a number beyond the last code point).
  std::optional<std::string> format(const LogRecordData& record, std::string* why = nullptr) const;

 private:
  struct Placeholder {
    std::size_t field;  // index in the field table
    LogFieldSpec spec;
  };
  std::vector<std::variant<std::string, Placeholder>> _pieces;
  bool _usesTime = false;
};

// Python's "%" operator for one value with an already validated spec.
std::string pyFormatText(std::string_view text, const LogFieldSpec& spec);  // s r a
std::string pyFormatInteger(std::int64_t value, const LogFieldSpec& spec);  // d i u o x X e f g...
std::string pyFormatReal(double value, const LogFieldSpec& spec);           // d i u e E f F g G s r a
// %c: one code point padded to the width; nothing when the value is no single code point.
std::optional<std::string> pyFormatChar(std::string_view text, const LogFieldSpec& spec);
std::optional<std::string> pyFormatChar(std::int64_t codePoint, const LogFieldSpec& spec);
// repr() of a float: shortest text that reads back the same value, "42.0" for whole numbers.
std::string pyFloatRepr(double value);

}  // namespace kvo
